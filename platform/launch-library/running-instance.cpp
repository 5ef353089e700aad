#include "running-instance.h"

#include <signal.h>

#include <glib.h>

#include <algorithm>
#include <stdexcept>

#include "session-signals.h"

namespace velmor {
namespace kestrun {

RecordedInstance::RecordedInstance(InstanceRecord record) : record_(std::move(record)) {}

std::vector<processes::Process> RecordedInstance::members() const
{
    return processes::members(record_.tie());
}

std::string RecordedInstance::instanceId()
{
    return record_.instance_id();
}

bool RecordedInstance::isRunning()
{
    return !members().empty();
}

bool RecordedInstance::hasPid(pid_t pid)
{
    const std::vector<pid_t> all = pids();
    return std::find(all.begin(), all.end(), pid) != all.end();
}

pid_t RecordedInstance::primaryPid()
{
    const std::optional<processes::Process> primary = processes::lookup(record_.primary_pid);
    if (primary && primary->alive && primary->start_time == record_.start_time)
        return record_.primary_pid;
    return 0;
}

std::vector<pid_t> RecordedInstance::pids()
{
    std::vector<pid_t> pids;
    for (const processes::Process& process : members())
        pids.push_back(process.pid);
    return pids;
}

bool RecordedInstance::send(int sig, std::string* failure)
{
    const std::vector<processes::Process> targets = members();
    bool all_sent = !targets.empty();
    for (const processes::Process& process : targets) {
        std::string why;
        if (processes::send_signal(process, sig, &why)) {
            // A paused process acts on SIGTERM only once it runs again.
            if (sig == SIGTERM)
                processes::send_signal(process, SIGCONT, nullptr);
            continue;
        }
        // The first failure is named; the others still get the signal.
        if (all_sent && failure != nullptr)
            *failure = "process " + std::to_string(process.pid) + ": " + why;
        all_sent = false;
    }
    return all_sent;
}

void RecordedInstance::send_or_throw(int sig, const char* action)
{
    std::string failure;
    // An instance that has already ended has nothing left to signal: done.
    if (!send(sig, &failure) && !failure.empty())
        throw std::runtime_error(std::string("Cannot ") + action + " " + failure);
}

void RecordedInstance::pause()
{
    send_or_throw(SIGSTOP, "pause");
}

void RecordedInstance::resume()
{
    send_or_throw(SIGCONT, "resume");
}

void RecordedInstance::kill()
{
    send_or_throw(SIGKILL, "kill");
}

void RecordedInstance::stop()
{
    send_or_throw(SIGTERM, "stop");
}

void RecordedInstance::focus()
{
    // There is no window manager of ours to ask; whoever manages windows in
    // the session listens for the signal.
    session_signals::emit_focus(record_.app_id);
}

bool RecordedInstance::waitForExit(std::chrono::milliseconds timeout)
{
    const gint64 deadline = g_get_monotonic_time() + timeout.count() * 1000;
    // Only a parent hears of a process's end; anyone else looks at /proc again.
    while (isRunning()) {
        if (g_get_monotonic_time() >= deadline)
            return false;
        g_usleep(10 * 1000);
    }
    return true;
}

bool RecordedInstance::hasUrls()
{
    return record_.has_urls;
}

bool stop_instances(const RecordQuery& query)
{
    const std::vector<InstanceRecord> records = running_records(query);
    bool all_stopped = !records.empty();
    for (const InstanceRecord& record : records) {
        std::string failure;
        if (RecordedInstance(record).send(SIGTERM, &failure))
            continue;
        if (!failure.empty())
            g_warning("Cannot stop %s", failure.c_str());
        all_stopped = false;
    }
    return all_stopped;
}

}  // namespace kestrun
}  // namespace velmor
