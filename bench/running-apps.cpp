// Lists the running applications through the launch library, as app-list
// does, and prints how many there are. Timed against proc-scan-baseline with
// the instances that the case's setup started.

#include <cstdio>

#include <velmor-kestrun/registry.h>

int main()
{
    const auto apps = velmor::kestrun::Registry::runningApps();
    std::printf("%zu running\n", apps.size());
    return 0;
}
