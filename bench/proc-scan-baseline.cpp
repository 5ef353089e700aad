// The floor for running-apps: one bare pass over /proc that reads every
// process's stat line and takes its session id, which is what telling running
// instances from ended ones needs at the least. What the library adds (its
// lock, reading and checking each instance record, making application objects)
// is what the ratio shows. Linked like the tools, with one call into the
// launch library so that loading it costs the same on both sides.

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <glib.h>

#include <velmor-kestrun/appid.h>

int main()
{
    int sessions = velmor::kestrun::AppID::valid("package_app_1") ? 0 : -1;
    g_autoptr(GDir) proc = g_dir_open("/proc", 0, nullptr);
    while (const gchar* name = proc ? g_dir_read_name(proc) : nullptr) {
        if (!g_ascii_isdigit(name[0]))
            continue;
        g_autofree gchar* path = g_build_filename("/proc", name, "stat", nullptr);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char line[2048];
        const ssize_t length = read(fd, line, sizeof line - 1);
        close(fd);
        if (length <= 0)
            continue;
        line[length] = '\0';
        const char* after_name = strrchr(line, ')');
        int session = 0;
        if (after_name != nullptr && sscanf(after_name + 1, " %*c %*d %*d %d", &session) == 1 && session > 0)
            ++sessions;
    }
    std::printf("%d processes in sessions\n", sessions);
    return 0;
}
