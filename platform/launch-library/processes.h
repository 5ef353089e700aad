#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

// What the running side knows of processes, read from /proc. An instance is
// the session its primary process leads, so the session id and the start time
// (which tells a process from a later one that got the same pid) are what
// matter here.

namespace velmor {
namespace kestrun {
namespace processes {

/// One process as /proc/<pid>/stat shows it.
struct Process {
    /// Its id.
    pid_t pid = 0;
    /// The id of its session: the pid of the session's leader.
    pid_t session = 0;
    /// When it started, in clock ticks since boot (field 22).
    unsigned long long start_time = 0;
    /// False for a zombie: it has ended and only waits to be reaped.
    bool alive = false;
};

/// The process pid as it is now; none when it does not exist or /proc cannot tell.
std::optional<Process> lookup(pid_t pid);

/// Every process /proc lists now, in ascending pid order.
std::vector<Process> all();

/// The live processes in table of the session that leader, started at
/// start_time, leads: the leader first (while it lives), then by pid. None
/// when leader's pid now names a process with another start time.
std::vector<Process> session_members(pid_t leader, unsigned long long start_time,
                                     const std::vector<Process>& table);

/// True while a process of that session lives. table is read from /proc only
/// when the leader has ended, and kept for the caller's next question.
bool session_lives(pid_t leader, unsigned long long start_time, std::optional<std::vector<Process>>& table);

/// Sends sig to process if it is still that process (same pid, start time and
/// session): a process that ended in between and whose pid was given to
/// another is never signalled. True when it was signalled or has ended; false
/// when it lives but the signal could not be sent.
bool send_signal(const Process& process, int sig);

}  // namespace processes
}  // namespace kestrun
}  // namespace velmor
