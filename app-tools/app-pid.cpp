// app-pid: prints the primary process id of an application's first instance;
// the exit status tells whether there is one.

#include <cstdio>
#include <stdexcept>

#include <velmor-kestrun/application-instance.h>

#include "lookup-frame.h"
#include "run-tool.h"

using velmor::kestrun::AppID;
using velmor::kestrun::Application;

static int print_primary_pid(const std::shared_ptr<Application>& app, const AppID&)
{
    pid_t pid = 0;
    // The block releases the instance list, and its handles, before anything is printed.
    {
        const auto instances = app->instances();
        // No instance means no primary process: the same silent failure as a
        // pid of 0, rather than asking an element that is not there.
        if (!instances.empty()) {
            const auto& first = instances.front();
            if (!first)
                throw std::runtime_error("Instance object is nullptr");
            pid = first->primaryPid();
        }
    }
    if (pid == 0)
        return 1;
    // Out before the application is released and the library writes again.
    printf("%d\n", static_cast<int>(pid));
    fflush(stdout);
    return 0;
}

int main(int argc, char* argv[])
{
    return run_tool(argv[0],
                    [&] { return run_lookup_frame(argc, argv, instance_tool_variant, print_primary_pid); });
}
