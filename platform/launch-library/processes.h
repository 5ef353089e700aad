#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// What the running side knows of processes, read from /proc. An instance is
// the session its primary process leads, so the session id and the start time
// (which tells a process from a later one that got the same pid) are what
// matter here; and, once the primary has gone, the token its processes carry.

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

/// What ties a process to one started instance.
struct InstanceTie {
    /// The instance's primary process, which leads its session.
    pid_t leader = 0;
    /// The leader's start time.
    unsigned long long start_time = 0;
    /// The value of kTokenVariable in the environment of every process the
    /// instance started; empty when its record predates tokens.
    std::string token;
};

/// The environment variable that carries an instance's token into its processes.
constexpr const char* kTokenVariable = "VELMOR_KESTRUN_INSTANCE_TOKEN";

/// A new token: random, so that no process outside the instance carries it.
std::string new_token();

/// The process pid as it is now; none when it does not exist or /proc cannot tell.
std::optional<Process> lookup(pid_t pid);

/// Every process /proc lists now, in ascending pid order; throws
/// std::runtime_error when /proc cannot be read to its end.
std::vector<Process> all();

/// True when process pid has token as the value of kTokenVariable in the
/// environment it was started with.
bool carries_token(pid_t pid, const std::string& token);

/// The live processes in table that belong to the instance tie names: the
/// leader first (while it lives), then by pid. While the leader is there,
/// every process of its session; once it has gone, its session id may be a
/// stranger's, so only those of the session that carry the token and started
/// no earlier than the leader.
std::vector<Process> session_members(const InstanceTie& tie, const std::vector<Process>& table);

/// What session_members() gives from all of /proc, found from the leader down
/// while the leader lives, which costs far less; the full pass where that walk
/// cannot be complete.
std::vector<Process> members(const InstanceTie& tie);

/// True while a process of the instance lives. table is read from /proc only
/// when the leader has ended, and kept for the caller's next question.
bool session_lives(const InstanceTie& tie, std::optional<std::vector<Process>>& table);

/// Sends sig to process if it is still that process (same pid, start time and
/// session): a process that ended in between and whose pid was given to
/// another is never signalled. True when it was signalled or has ended; false
/// when it lives but the signal could not be sent, with the reason in why.
bool send_signal(const Process& process, int sig, std::string* why = nullptr);

}  // namespace processes
}  // namespace kestrun
}  // namespace velmor
