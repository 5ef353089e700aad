// The floor that every tool stands on, timed beside it in the same run.
//
// A tool's run costs two things: what any program linked like it pays before
// main and after it (exec, the dynamic loader mapping and relocating libstdc++,
// the launch library and all that it needs, their constructors, process exit),
// and the work that is its own (parsing arguments, looking up the entry,
// reading it, printing). Only the second is ours to judge, so this program pays
// the first and nothing else. It is linked like the tools, with the same
// libraries on the link line and the same RUNPATH, and makes one cheap call
// into the launch library so that the linker keeps it. It calls nothing of GIO
// itself: the toolchain links as needed, and the tools reach GIO only through
// the launch library, so GIO is loaded here exactly when it is loaded for them
// (a direct call made this floor load eight libraries the tools did not, and
// cost half a millisecond more than app-info's whole run).
// It prints one line because every tool writes to stdout at least once.

#include <cstdio>

#include <velmor-kestrun/appid.h>

int main()
{
    const bool valid = velmor::kestrun::AppID::valid("package_app_1");
    std::printf("bench-baseline: %s\n", valid ? "valid" : "invalid");
    return 0;
}
