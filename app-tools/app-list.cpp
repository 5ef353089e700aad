// app-list: prints the ids of the running applications. Arguments are ignored.

#include <velmor-kestrun/registry.h>

#include "app-listing.h"
#include "run-tool.h"

using velmor::kestrun::Registry;

int main(int, char* argv[])
{
    return run_tool(argv[0], [] {
        // The default registry is held only for the query.
        auto apps = Registry::runningApps(Registry::getDefault());
        print_app_ids(apps);
        apps.clear();
        return 0;
    });
}
