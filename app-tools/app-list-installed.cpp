// app-list-installed: prints the ids of the installed applications.

#include <iostream>
#include <memory>

#include <velmor-kestrun/registry.h>

#include "app-listing.h"
#include "run-tool.h"

using velmor::kestrun::Registry;

int main(int argc, char* argv[])
{
    if (argc != 1) {
        std::cerr << "Usage: " << argv[0] << std::endl;
        return 1;
    }
    return run_tool(argv[0], [] {
        // A registry of its own, released only after the list is gone.
        const auto registry = std::make_shared<Registry>();
        auto apps = Registry::installedApps(registry);
        print_app_ids(apps);
        apps.clear();
        return 0;
    });
}
