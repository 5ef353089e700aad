#include "processes.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>
// Debian 12's glibc declares the pidfd calls without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <glib.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <unordered_set>

#include "regular-file.h"

namespace velmor {
namespace kestrun {
namespace processes {

namespace {

// The numbers kept from a stat line, as proc(5) counts its fields (the
// state, field 3, is a letter).
enum StatField { kParent = 4, kSession = 6, kThreads = 20, kStartTime = 22 };

// A process as a walk down the process tree needs it.
struct Node {
    Process process;
    pid_t parent = 0;
    long threads = 0;
};

// The process pid; none when it is not there (errno ESRCH, ENOENT, or why
// /proc would not tell: see failed_for_now).
std::optional<Node> read_node(pid_t pid)
{
    errno = ESRCH;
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
    const int error = length < 0 ? errno : ESRCH;
    close(fd);
    errno = error;
    if (length <= 0)
        return std::nullopt;
    line[length] = '\0';
    errno = ESRCH;
    // The name may hold spaces and parentheses; it ends at the last ')'.
    const char* after_name = strrchr(line, ')');
    if (after_name == nullptr)
        return std::nullopt;
    // After the state, numbers only. The few kept are read with strtoull,
    // the others only passed over: sscanf costs several times as much, and
    // every process is read so in a pass over /proc.
    const char* field = after_name + 1;
    while (*field == ' ')
        ++field;
    if (*field == '\0')
        return std::nullopt;
    const char state = *field++;
    unsigned long long values[kStartTime + 1] = {};
    for (int index = kParent; index <= kStartTime; ++index) {
        while (*field == ' ')
            ++field;
        const char* end = field;
        if (index == kParent || index == kSession || index == kThreads || index == kStartTime) {
            char* number_end = nullptr;
            errno = 0;
            values[index] = strtoull(field, &number_end, 10);
            end = errno == 0 ? number_end : field;
        } else {
            while (*end != ' ' && *end != '\0')
                ++end;
        }
        if (end == field)
            return std::nullopt;
        field = end;
    }
    Node node;
    node.parent = static_cast<pid_t>(values[kParent]);
    node.process.session = static_cast<pid_t>(values[kSession]);
    node.threads = static_cast<long>(values[kThreads]);
    node.process.start_time = values[kStartTime];
    node.process.pid = pid;
    node.process.alive = state != 'Z' && state != 'X' && state != 'x';
    return node;
}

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

// A table, or a process, that /proc would not show for now: without it, a
// running instance would pass for one that has ended.
const char* const kProcTable = "the process table '/proc'";

[[noreturn]] void proc_unreadable(int error)
{
    throw std::runtime_error(std::string("Cannot read ") + kProcTable + ": " + g_strerror(error));
}

// Environments are rarely over a few kilobytes; one past this cannot hide a
// token from us for long, and reading it costs no more than this.
constexpr size_t kMaxEnvironment = 1 << 20;

}  // namespace

std::string new_token()
{
    guint32 words[4];
    // getrandom only fails where the kernel lacks it or is short of entropy at
    // boot; GLib's generator, seeded from /dev/urandom, is then good enough to
    // tell one instance from another.
    if (getrandom(words, sizeof words, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof words))
        for (guint32& word : words)
            word = g_random_int();
    char text[sizeof words * 2 + 1];
    for (size_t i = 0; i < G_N_ELEMENTS(words); ++i)
        g_snprintf(text + i * 8, 9, "%08x", words[i]);
    return text;
}

std::optional<Process> lookup(pid_t pid)
{
    const std::optional<Node> node = read_node(pid);
    if (!node)
        return std::nullopt;
    return node->process;
}

std::vector<Process> all()
{
    std::vector<Process> found;
    // A table cut short would show a running instance as ended.
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc)
        proc_unreadable(errno);
    while (const dirent* entry = next_entry(proc.get(), kProcTable)) {
        const std::optional<pid_t> pid = pid_of_name(entry->d_name);
        if (!pid)
            continue;
        // A process that ended since the listing is simply not there.
        if (std::optional<Process> process = lookup(*pid))
            found.push_back(*process);
        else if (failed_for_now(errno))
            proc_unreadable(errno);
    }
    std::sort(found.begin(), found.end(), [](const Process& a, const Process& b) { return a.pid < b.pid; });
    return found;
}

bool carries_token(pid_t pid, const std::string& token)
{
    if (token.empty())
        return false;
    char path[32];
    g_snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
    // Another user's process, or one that has ended, shows nothing here.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && failed_for_now(errno))
        proc_unreadable(errno);
    if (fd < 0)
        return false;
    // The variables are NUL-separated; a leading NUL lets the first match too.
    const std::string wanted = std::string(1, '\0') + kTokenVariable + "=" + token + std::string(1, '\0');
    std::string environment(1, '\0');
    char chunk[16384];
    bool found = false;
    while (!found && environment.size() < kMaxEnvironment) {
        const ssize_t count = read(fd, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        // Searched from just before the new text: a match may straddle two reads.
        const size_t from = environment.size() > wanted.size() ? environment.size() - wanted.size() : 0;
        environment.append(chunk, count);
        found = environment.find(wanted, from) != std::string::npos;
    }
    close(fd);
    return found;
}

std::vector<Process> session_members(const InstanceTie& tie, const std::vector<Process>& table)
{
    if (tie.leader <= 0)
        return {};
    // While any process of a session lives, the kernel keeps its id, the
    // leader's pid, from being handed out again. So a live process with the
    // leader's pid but another start time means the session is over, and any
    // process in a session of that id belongs to the newcomer.
    for (const Process& process : table)
        if (process.pid == tie.leader && process.start_time != tie.start_time)
            return {};
    // Looked up after the table was read: a leader there now was there all
    // through the reading, so whatever the table shows in its session was
    // the instance's. A zombie too holds its pid, so no one else could lead
    // a session of that id.
    const std::optional<Process> leader = lookup(tie.leader);
    if (!leader && failed_for_now(errno))
        proc_unreadable(errno);
    if (leader && leader->start_time != tie.start_time)
        return {};
    const bool leader_there = leader.has_value();
    // Once the leader has gone and been reaped, its pid is free for a process
    // that makes a session of its own, and the session id proves nothing:
    // what the instance started carries its token and started after it.
    const auto tied = [&tie, leader_there](const Process& process) {
        return leader_there
               || (process.start_time >= tie.start_time && carries_token(process.pid, tie.token));
    };
    std::vector<Process> members;
    for (const Process& process : table)
        if (process.alive && process.session == tie.leader && tied(process))
            members.push_back(process);
    std::stable_partition(members.begin(), members.end(),
                          [&tie](const Process& p) { return p.pid == tie.leader; });
    return members;
}

namespace {

// Reads a /proc file whole; false, with errno set, when it cannot be.
bool read_proc_file(const char* path, std::string& text)
{
    text.clear();
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char chunk[4096];
    ssize_t count = 0;
    while ((count = read(fd, chunk, sizeof chunk)) != 0) {
        if (count > 0)
            text.append(chunk, count);
        else if (errno != EINTR)
            break;
    }
    const int error = errno;
    close(fd);
    errno = error;
    return count == 0;
}

// Orphans go to a reaper of the dying process's own pid namespace. For a
// process of the namespace /proc shows, that is an ancestor or its init; one
// that entered another namespace could hand them to that namespace's init,
// found only by a pass over all of /proc.
bool in_proc_namespace(pid_t pid)
{
    char path[32];
    g_snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    std::string text;
    if (!read_proc_file(path, text))
        return false;
    // One id: the process has no other in a namespace below.
    const char* const key = "\nNSpid:\t";
    const size_t start = text.find(key);
    if (start == std::string::npos)
        return false;
    const size_t end = text.find('\n', start + 1);
    return text.find('\t', start + strlen(key)) >= end;
}

// The children of process pid, sorted: those of its main thread, or with
// every_thread those of all its threads. Empty when it has ended; none when
// they cannot be read.
std::optional<std::vector<pid_t>> children_of(pid_t pid, bool every_thread)
{
    std::vector<pid_t> threads{pid};
    if (every_thread) {
        threads.clear();
        char path[32];
        g_snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
        const std::unique_ptr<DIR, int (*)(DIR*)> tasks(opendir(path), closedir);
        if (!tasks && errno == ENOENT)
            return std::vector<pid_t>();
        if (!tasks)
            return std::nullopt;
        try {
            while (const dirent* entry = next_entry(tasks.get(), path))
                if (const std::optional<pid_t> tid = pid_of_name(entry->d_name))
                    threads.push_back(*tid);
        } catch (const std::runtime_error&) {
            return std::nullopt;
        }
    }
    std::vector<pid_t> children;
    std::string text;
    for (const pid_t tid : threads) {
        char path[64];
        g_snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(pid),
                   static_cast<int>(tid));
        if (!read_proc_file(path, text)) {
            // A thread that has ended has handed its children on; a kernel
            // without these files has them for no thread.
            const int error = errno;
            g_snprintf(path, sizeof path, "/proc/%d/task/%d", static_cast<int>(pid), static_cast<int>(tid));
            if (error == ENOENT && access(path, F_OK) != 0)
                continue;
            return std::nullopt;
        }
        g_auto(GStrv) words = g_strsplit(g_strstrip(&text[0]), " ", -1);
        for (gchar** word = words; *word != nullptr; ++word)
            if (const std::optional<pid_t> child = pid_of_name(*word))
                children.push_back(*child);
    }
    std::sort(children.begin(), children.end());
    return children;
}

// The members of a session whose leader lives, found from the leader down
// instead of in all of /proc. A member whose parent ended was handed to the
// nearest reaper above it: a process in the instance, one of the leader's
// ancestors or the namespace's init; so the walk also goes down from their
// children that started after the leader. Every list of children is read
// twice, the second time bottom up (each process after those below it): a
// process that ended during the walk moved its children to a reaper whose
// list then differs, and the walk gives up. None when it cannot be complete;
// then only all of /proc will tell.
std::optional<std::vector<Process>> walk_members(const InstanceTie& tie)
{
    const std::optional<Node> leader = read_node(tie.leader);
    if (!leader || !leader->process.alive || leader->process.start_time != tie.start_time
        || leader->process.session != tie.leader || !in_proc_namespace(tie.leader))
        return std::nullopt;
    struct Read {
        pid_t pid;
        bool every_thread;
        std::vector<pid_t> children;
    };
    // Those of processes below the leader or an ancestor, each before those
    // below it; those of the ancestors, from the leader's parent up.
    std::vector<Read> below, above;
    std::unordered_set<pid_t> seen{tie.leader};
    std::vector<Process> members;
    // Everything below node, which is not yet seen.
    const auto down = [&](const Node& top) {
        std::vector<Node> stack{top};
        while (!stack.empty()) {
            const Node node = stack.back();
            stack.pop_back();
            if (node.process.alive && node.process.session == tie.leader)
                members.push_back(node.process);
            // A process that has always been in another session (it does
            // not lead one) forks only into that session, and adopts only
            // from below itself: nothing under it is the instance's.
            if (node.process.session != tie.leader && node.process.session != node.process.pid)
                continue;
            std::optional<std::vector<pid_t>> children = children_of(node.process.pid, node.threads > 1);
            if (!children)
                return false;
            for (const pid_t child : *children)
                if (seen.insert(child).second) {
                    // One that ended since is simply not there.
                    if (const std::optional<Node> below = read_node(child))
                        stack.push_back(*below);
                    else if (failed_for_now(errno))
                        return false;
                }
            below.push_back({node.process.pid, node.threads > 1, std::move(*children)});
        }
        return true;
    };
    if (!down(*leader))
        return std::nullopt;
    // Up to the top, then to the namespace's init if the top was not it.
    for (pid_t pid = leader->parent;;) {
        if (pid <= 0) {
            if (seen.count(1) != 0)
                break;
            pid = 1;
        }
        const std::optional<Node> ancestor = read_node(pid);
        if (!ancestor)
            return std::nullopt;
        seen.insert(pid);
        // Orphans go to the main thread while it lives, else to another.
        const bool every_thread = !ancestor->process.alive;
        std::optional<std::vector<pid_t>> children = children_of(pid, every_thread);
        if (!children)
            return std::nullopt;
        for (const pid_t child : *children) {
            if (seen.count(child) != 0)
                continue;
            const std::optional<Node> node = read_node(child);
            if (!node && failed_for_now(errno))
                return std::nullopt;
            // What started before the leader cannot descend from it.
            if (node && node->process.start_time >= tie.start_time && seen.insert(child).second
                && !down(*node))
                return std::nullopt;
        }
        above.push_back({pid, every_thread, std::move(*children)});
        pid = ancestor->parent;
    }
    const auto unchanged = [](const Read& read) {
        return children_of(read.pid, read.every_thread) == read.children;
    };
    if (!std::all_of(below.rbegin(), below.rend(), unchanged)
        || !std::all_of(above.begin(), above.end(), unchanged))
        return std::nullopt;
    std::sort(members.begin(), members.end(),
              [](const Process& a, const Process& b) { return a.pid < b.pid; });
    std::stable_partition(members.begin(), members.end(),
                          [&tie](const Process& p) { return p.pid == tie.leader; });
    return members;
}

}  // namespace

std::vector<Process> members(const InstanceTie& tie)
{
    if (std::optional<std::vector<Process>> found = walk_members(tie))
        return std::move(*found);
    return session_members(tie, all());
}

bool session_lives(const InstanceTie& tie, std::optional<std::vector<Process>>& table)
{
    // The leader, alive as itself, settles it with one read; only a session
    // whose leader has ended needs the whole of /proc to find what it left.
    const std::optional<Process> now = lookup(tie.leader);
    if (tie.leader > 0 && now && now->alive && now->start_time == tie.start_time
        && now->session == tie.leader)
        return true;
    if (!table)
        table = all();
    return !session_members(tie, *table).empty();
}

bool send_signal(const Process& process, int sig, std::string* why)
{
    // A pidfd names one process for good. Once it is open, the check below
    // tells whether that process is still the one we mean; a bare kill() after
    // the same check could still hit a newcomer that took the pid in between.
    const int pidfd = pidfd_open(process.pid, 0);
    if (pidfd < 0 && errno == ESRCH)
        return true;
    const std::optional<Process> now = lookup(process.pid);
    // Signal 0 only asks whether the process is there.
    const auto signal_it = [pidfd, &process](int number) {
        // Without pidfds (an old kernel, a filter that refuses them) the check
        // before narrows the window for a reused pid to a few microseconds.
        const int result =
            pidfd >= 0 ? pidfd_send_signal(pidfd, number, nullptr, 0) : kill(process.pid, number);
        return result == 0 ? 0 : errno;
    };
    int error = 0;
    if (!now) {
        // Gone, or /proc would not tell: only an end is no failure.
        if (signal_it(0) != ESRCH)
            error = EIO;
    } else if (now->alive && now->start_time == process.start_time && now->session == process.session) {
        error = signal_it(sig);
        if (error == ESRCH)
            error = 0;
    }
    // Anything else has ended, or is no longer that process, or has left the
    // instance's session: none of these is ours to signal.
    if (pidfd >= 0)
        close(pidfd);
    if (error != 0 && why != nullptr)
        *why = error == EIO ? "its state cannot be read from /proc" : g_strerror(error);
    return error == 0;
}

}  // namespace processes
}  // namespace kestrun
}  // namespace velmor
