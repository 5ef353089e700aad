#include "processes.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
// Debian 12's glibc declares the pidfd calls without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <glib.h>

#include <algorithm>

namespace velmor {
namespace kestrun {
namespace processes {

namespace {

// The fields after the command name, from the state (field 3) to the start
// time (field 22); only the state, the session and the start time are kept.
constexpr const char* kStatFields =
    " %c %*s %*s %d"                                                // 3 state, 4 ppid, 5 pgrp, 6 session
    " %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s"  // 7 to 21
    " %llu";                                                        // 22 starttime

// A pid as /proc names it: digits only, which also rules out "self".
std::optional<pid_t> pid_of_name(const char* name)
{
    if (!g_ascii_isdigit(name[0]))
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long value = strtol(name, &end, 10);
    if (errno != 0 || *end != '\0' || value <= 0 || value > G_MAXINT32)
        return std::nullopt;
    return static_cast<pid_t>(value);
}

}  // namespace

std::optional<Process> lookup(pid_t pid)
{
    if (pid <= 0)
        return std::nullopt;
    char path[32];
    g_snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    // One read: the kernel hands the whole line over at once, and it is far
    // shorter than this (the name is at most 16 bytes, the rest numbers).
    char line[2048];
    const ssize_t length = read(fd, line, sizeof line - 1);
    close(fd);
    if (length <= 0)
        return std::nullopt;
    line[length] = '\0';
    // The name may hold spaces and parentheses; it ends at the last ')'.
    const char* after_name = strrchr(line, ')');
    if (after_name == nullptr)
        return std::nullopt;
    char state = 0;
    int session = 0;
    unsigned long long start_time = 0;
    if (sscanf(after_name + 1, kStatFields, &state, &session, &start_time) != 3)
        return std::nullopt;
    Process process;
    process.pid = pid;
    process.session = session;
    process.start_time = start_time;
    process.alive = state != 'Z' && state != 'X' && state != 'x';
    return process;
}

std::vector<Process> all()
{
    std::vector<Process> found;
    g_autoptr(GDir) proc = g_dir_open("/proc", 0, nullptr);
    if (proc == nullptr)
        return found;
    while (const gchar* name = g_dir_read_name(proc)) {
        const std::optional<pid_t> pid = pid_of_name(name);
        if (!pid)
            continue;
        // A process that ended since the listing is simply not there.
        if (std::optional<Process> process = lookup(*pid))
            found.push_back(*process);
    }
    std::sort(found.begin(), found.end(), [](const Process& a, const Process& b) { return a.pid < b.pid; });
    return found;
}

std::vector<Process> session_members(pid_t leader, unsigned long long start_time,
                                     const std::vector<Process>& table)
{
    // While any process of a session lives, the kernel keeps its id, the
    // leader's pid, from being handed out again. So a live process with the
    // leader's pid but another start time means the session is over, and any
    // process in a session of that id belongs to the newcomer.
    for (const Process& process : table)
        if (process.pid == leader && process.start_time != start_time)
            return {};
    std::vector<Process> members;
    for (const Process& process : table)
        if (process.alive && process.session == leader)
            members.push_back(process);
    std::stable_partition(members.begin(), members.end(),
                          [leader](const Process& p) { return p.pid == leader; });
    return members;
}

bool session_lives(pid_t leader, unsigned long long start_time, std::optional<std::vector<Process>>& table)
{
    // The leader, alive as itself, settles it with one read; only a session
    // whose leader has ended needs the whole of /proc to find what it left.
    const std::optional<Process> now = lookup(leader);
    if (now && now->alive && now->start_time == start_time && now->session == leader)
        return true;
    if (!table)
        table = all();
    return !session_members(leader, start_time, *table).empty();
}

bool send_signal(const Process& process, int sig)
{
    // A pidfd names one process for good. Once it is open, the check below
    // tells whether that process is still the one we mean; a bare kill() after
    // the same check could still hit a newcomer that took the pid in between.
    const int pidfd = pidfd_open(process.pid, 0);
    if (pidfd < 0 && errno == ESRCH)
        return true;
    const std::optional<Process> now = lookup(process.pid);
    const bool same =
        now && now->alive && now->start_time == process.start_time && now->session == process.session;
    int result = 0;
    int error = 0;
    if (same) {
        // Without pidfds (an old kernel, a filter that refuses them) the check
        // above narrows the window for a reused pid to a few microseconds.
        result = pidfd >= 0 ? pidfd_send_signal(pidfd, sig, nullptr, 0) : kill(process.pid, sig);
        error = errno;
    }
    if (pidfd >= 0)
        close(pidfd);
    return result == 0 || error == ESRCH;
}

}  // namespace processes
}  // namespace kestrun
}  // namespace velmor
