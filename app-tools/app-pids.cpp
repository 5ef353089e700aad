// app-pids: prints every process id of every running instance of an
// application, one per line, in the order the library gives them.

#include <iostream>
#include <stdexcept>

#include <velmor-kestrun/application-instance.h>

#include "lookup-frame.h"

using velmor::kestrun::AppID;
using velmor::kestrun::Application;

static int print_pids(const std::shared_ptr<Application>& app, const AppID&)
{
    for (const auto& element : app->instances()) {
        const std::shared_ptr<Application::Instance> instance = element;
        if (!instance)
            throw std::runtime_error("Instance object is nullptr");
        for (const pid_t pid : instance->pids())
            std::cout << pid << std::endl;
    }
    return 0;
}

int main(int argc, char* argv[])
{
    return run_tool(argv[0], [&] { return run_lookup_frame(argc, argv, instance_tool_variant, print_pids); });
}
