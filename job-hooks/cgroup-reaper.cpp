// cgroup-reaper: kills every process still left in the freezer cgroup it runs
// in, apart from itself, its parent (every thread of either) and its own
// process group, asking the cgroup manager again until a sweep finds nothing
// more to kill.

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_set>

#include <signal.h>
#include <unistd.h>

#include <gio/gio.h>

#include "cgmanager-client.h"
#include "precondition-reports.h"

namespace {

// A process that outlives SIGKILL (one we may not signal, a namespace's init,
// one stuck in uninterruptible sleep), or a manager that keeps listing an id
// that is gone, would keep the sweeps asking the manager in a tight loop for
// ever. A sweep that signals only ids signalled before therefore pauses before
// the next one: first briefly, as a killed process is usually out of its group
// within a few milliseconds,
constexpr gint64 first_pause_usec = 10 * 1000;
// then twice as long each time up to this, about five queries a second,
constexpr gint64 longest_pause_usec = 200 * 1000;
// and gives up once the sweeps have run this long. The job manager waits for
// us: long enough for a process to finish a short uninterruptible wait (a disk
// flush), short enough not to hold up the end of the job for long.
constexpr int give_up_after_seconds = 5;

struct CgroupManagerRelease {
    void operator()(GDBusConnection* cgmanager) const { cgroup_manager_unref(cgmanager); }
};
using CgroupManager = std::unique_ptr<GDBusConnection, CgroupManagerRelease>;

/// The processes a sweep never signals, each with all its threads.
struct Spared {
    pid_t self;
    pid_t parent;
};

struct Sweep {
    unsigned signalled = 0;
    /// Of those, ids no earlier sweep had signalled.
    unsigned signalled_first_time = 0;
};

/// The ids signalled so far, and the pace of the sweeps that find only them.
class SweepPacing {
public:
    /// Records a signalled id; true when no earlier sweep had signalled it.
    bool note_signalled(pid_t pid) { return signalled_.insert(pid).second; }

    /// After a sweep that signalled only ids signalled before: pauses and
    /// returns true, or returns false once it is time to give up.
    bool pause_before_next_sweep()
    {
        const gint64 now = g_get_monotonic_time();
        if (now >= deadline_)
            return false;
        g_usleep(std::min(pause_, deadline_ - now));
        pause_ = std::min(pause_ * 2, longest_pause_usec);
        return true;
    }

private:
    std::unordered_set<pid_t> signalled_;
    gint64 pause_ = first_pause_usec;
    const gint64 deadline_ = g_get_monotonic_time() + give_up_after_seconds * G_USEC_PER_SEC;
};

/// The process (thread group) the task id belongs to, as /proc tells it;
/// 0 when that cannot be read, for a task that is gone or never was.
pid_t thread_group_of(pid_t id)
{
    g_autofree gchar* path = g_strdup_printf("/proc/%d/status", id);
    g_autofree gchar* status = nullptr;
    if (!g_file_get_contents(path, &status, nullptr, nullptr))
        return 0;
    // Never the first line: "Name:" comes first.
    const char* line = std::strstr(status, "\nTgid:");
    return line ? pid_t(g_ascii_strtoll(line + std::strlen("\nTgid:"), nullptr, 10)) : 0;
}

bool is_spared(pid_t pid, const Spared& spared)
{
    // kill() takes 0 for our own process group and -1 for every process we
    // may signal; a cgroup never holds either.
    if (pid < 1) {
        g_debug("Ignoring invalid pid: %d", pid);
        return true;
    }
    if (pid == spared.self || pid == spared.parent || getpgid(pid) == spared.self)
        return true;
    // The manager lists threads, and kill() given the id of any thread kills
    // its whole process: a second thread of our parent (or of ours) stands for
    // the parent (or us).
    // Read last, for the ids that pass the cheaper tests; when it cannot be
    // read the id is not spared.
    const pid_t thread_group = thread_group_of(pid);
    return thread_group == spared.self || thread_group == spared.parent;
}

/// Asks for the ids in our own cgroup and below, and kills all but the spared.
Sweep sweep_cgroup(GDBusConnection* cgmanager, const Spared& spared, SweepPacing& pacing)
{
    g_autoptr(GList) pids = pids_from_cgroup(cgmanager, nullptr, nullptr);
    Sweep sweep;
    for (GList* item = pids; item; item = item->next) {
        const pid_t pid = GPOINTER_TO_INT(item->data);
        if (is_spared(pid, spared))
            continue;
        g_debug("Killing pid: %d", pid);
        // A process already gone is simply missing from the next reply.
        kill(pid, SIGKILL);
        sweep.signalled++;
        if (pacing.note_signalled(pid))
            sweep.signalled_first_time++;
    }
    return sweep;
}

}  // namespace

int main()
{
    // A process group of our own, so that sparing it spares nothing of the job's.
    setpgid(0, 0);
    CgroupManager cgmanager(cgroup_manager_connection());
    g_return_val_if_fail(cgmanager != NULL, -1);

    const Spared spared{getpid(), getppid()};
    SweepPacing pacing;
    for (;;) {
        const Sweep sweep = sweep_cgroup(cgmanager.get(), spared, pacing);
        if (sweep.signalled == 0)
            break;
        if (sweep.signalled_first_time == 0 && !pacing.pause_before_next_sweep()) {
            g_warning("Giving up after %d seconds: %u pids still listed after SIGKILL", give_up_after_seconds,
                      sweep.signalled);
            break;
        }
    }

    cgmanager.reset();
    return 0;
}
