// app-stop: asks every running instance of an application to stop; it does
// not wait for them to end.

#include "held-instance.h"
#include "lookup-frame.h"
#include "run-tool.h"

using velmor::kestrun::AppID;
using velmor::kestrun::Application;

static int stop_instances(const std::shared_ptr<Application>& app, const AppID&)
{
    for (const auto& element : app->instances())
        held_instance(element)->stop();
    return 0;
}

int main(int argc, char* argv[])
{
    return run_tool(argv[0],
                    [&] { return run_lookup_frame(argc, argv, instance_tool_variant, stop_instances); });
}
