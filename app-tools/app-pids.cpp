// app-pids: prints every process id of every running instance of an
// application, one per line, in the order the library gives them.

#include <cstdio>

#include "held-instance.h"
#include "lookup-frame.h"
#include "run-tool.h"

using velmor::kestrun::AppID;
using velmor::kestrun::Application;

static int print_pids(const std::shared_ptr<Application>& app, const AppID&)
{
    for (const auto& element : app->instances()) {
        const auto instance = held_instance(element);
        for (const pid_t pid : instance->pids())
            // Line by line: each is out before anything the library writes later.
            printf("%d\n", static_cast<int>(pid));
        fflush(stdout);
    }
    return 0;
}

int main(int argc, char* argv[])
{
    return run_tool(argv[0], [&] { return run_lookup_frame(argc, argv, instance_tool_variant, print_pids); });
}
