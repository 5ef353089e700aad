// app-stop: asks every running instance of an application to stop; it does
// not wait for them to end.

#include <stdexcept>

#include <velmor-kestrun/application-instance.h>

#include "lookup-frame.h"

using velmor::kestrun::AppID;
using velmor::kestrun::Application;

static int stop_instances(const std::shared_ptr<Application>& app, const AppID&)
{
    for (const auto& element : app->instances()) {
        const std::shared_ptr<Application::Instance> instance = element;
        if (!instance)
            throw std::runtime_error("Instance object is nullptr");
        instance->stop();
    }
    return 0;
}

int main(int argc, char* argv[])
{
    return run_tool(argv[0], [&] { return run_lookup_frame(argc, argv, instance_tool_variant, stop_instances); });
}
