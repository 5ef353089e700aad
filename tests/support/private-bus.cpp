#include "private-bus.h"

#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

std::vector<pid_t> live_processes_in_group(pid_t group)
{
    std::vector<pid_t> live;
    // Nothing at all is left of the group: no need to look further.
    if (kill(-group, 0) != 0)
        return live;
    g_autoptr(GDir) proc = g_dir_open("/proc", 0, nullptr);
    for (const char* name; proc && (name = g_dir_read_name(proc));) {
        if (!g_ascii_isdigit(name[0]))
            continue;
        g_autofree char* path = g_build_filename("/proc", name, "stat", nullptr);
        g_autofree char* stat = nullptr;
        if (!g_file_get_contents(path, &stat, nullptr, nullptr))
            continue;
        // The fields after the command name, which may hold anything, in parentheses.
        const char* after_name = strrchr(stat, ')');
        char state = 0;
        int parent = 0;
        int process_group = 0;
        if (after_name && sscanf(after_name + 1, " %c %d %d", &state, &parent, &process_group) == 3
            && process_group == group && state != 'Z')
            live.push_back(atoi(name));
    }
    return live;
}

namespace {

// True once every process of group has ended. An activated service's parent
// is init, which may take its time to reap it, so a zombie counts as ended.
bool wait_for_group(pid_t group, gint64 timeout_us)
{
    const gint64 deadline = g_get_monotonic_time() + timeout_us;
    while (!live_processes_in_group(group).empty()) {
        if (g_get_monotonic_time() >= deadline)
            return false;
        g_usleep(10 * 1000);
    }
    return true;
}

}  // namespace

PrivateBus::PrivateBus(const std::string& data_dirs)
{
    PrivateBusSetup setup;
    g_auto(GStrv) own = g_get_environ();
    for (char** variable = own; *variable; ++variable)
        if (const char* equals = strchr(*variable, '='))
            setup.environment[std::string(*variable, equals - *variable)] = equals + 1;
    setup.environment["XDG_DATA_DIRS"] = data_dirs;
    start(setup);
}

PrivateBus::PrivateBus(const PrivateBusSetup& setup)
{
    start(setup);
}

void PrivateBus::start(const PrivateBusSetup& setup)
{
    // A group of its own: the services the daemon activates share it, so that
    // stop() can tell when they are gone and end any that linger.
    SpawnOptions options;
    options.flags = G_SUBPROCESS_FLAGS_STDOUT_PIPE;
    if (!setup.environment.empty())
        options.env = setup.environment;
    options.stderr_path = setup.log_file;
    options.own_group = true;
    const std::string config = setup.config_file.empty() ? "--session" : "--config-file=" + setup.config_file;
    daemon_.emplace(std::vector<std::string>{"dbus-daemon", config, "--nofork", "--print-address"}, options);
    if (!daemon_->process()) {
        g_warning("%s", daemon_->error().c_str());
        daemon_.reset();
        return;
    }
    group_ = daemon_->pid();
    // The daemon prints its address once it listens: reading it is the wait.
    g_autoptr(GDataInputStream) out =
        g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_->process()));
    g_autoptr(GError) error = nullptr;
    g_autofree char* line = g_data_input_stream_read_line(out, nullptr, nullptr, &error);
    if (line)
        address_ = line;
    else
        g_warning("dbus-daemon printed no address");
}

PrivateBus::~PrivateBus()
{
    stop();
}

void PrivateBus::stop()
{
    if (!daemon_)
        return;
    g_subprocess_send_signal(daemon_->process(), SIGTERM);
    g_subprocess_wait(daemon_->process(), nullptr, nullptr);
    daemon_.reset();
    address_.clear();
    // Activated services normally leave with their bus. One that lingers would
    // outlive the test, holding its files and its CPU, so it is killed.
    if (group_ > 0 && !wait_for_group(group_, 2 * G_USEC_PER_SEC)) {
        kill(-group_, SIGKILL);
        if (!wait_for_group(group_, G_USEC_PER_SEC))
            g_warning("processes of the bus's group %d outlived it", group_);
    }
    group_ = 0;
}

SilentBus::SilentBus(const std::string& path)
{
    sockaddr_un address{};
    if (path.size() >= sizeof(address.sun_path))
        return;
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, path.c_str());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes connections into the backlog by itself: clients
    // get in and then wait for an answer that never comes.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || listen(fd_, 64) != 0) {
        g_warning("cannot listen on %s: %s", path.c_str(), g_strerror(errno));
        return;
    }
    address_ = "unix:path=" + path;
}

SilentBus::~SilentBus()
{
    if (fd_ >= 0)
        close(fd_);
}
