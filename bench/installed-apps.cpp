// Lists every installed application through the launch library, as
// app-list-installed does, and prints how many there are. Timed against
// keyfile-load-baseline, which loads the same files with nothing of the
// library's own work.

#include <cstdio>

#include <velmor-kestrun/registry.h>

int main()
{
    const auto apps = velmor::kestrun::Registry::installedApps();
    std::printf("%zu installed\n", apps.size());
    return 0;
}
