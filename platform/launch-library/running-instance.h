#pragma once

#include <velmor-kestrun/application-instance.h>
#include <velmor-kestrun/helper.h>

#include "instance-records.h"
#include "processes.h"

namespace velmor {
namespace kestrun {

/// A recorded instance, an application's or a helper's: both are the process
/// tree in the session that the primary process leads. Every question is
/// answered from /proc as it is at the time of asking.
class RecordedInstance : public Application::Instance, public Helper::Instance {
public:
    /// The instance that record describes.
    explicit RecordedInstance(InstanceRecord record);

    std::string instanceId() override;
    bool isRunning() override;
    bool hasPid(pid_t pid) override;
    void pause() override;
    pid_t primaryPid() override;
    void focus() override;
    std::vector<pid_t> pids() override;
    void resume() override;
    void kill() override;
    bool waitForExit(std::chrono::milliseconds timeout) override;
    bool hasUrls() override;
    void stop() override;

    /// Sends sig to every process of the instance; true when each got it or
    /// had ended, false when there was none or one could not be signalled
    /// (then failure, when given, names the first such process and why).
    bool send(int sig, std::string* failure = nullptr);

private:
    std::vector<processes::Process> members() const;
    /// send(), throwing std::runtime_error ("Cannot <action> process <pid>:
    /// <why>") when a process that lives could not be signalled.
    void send_or_throw(int sig, const char* action);

    InstanceRecord record_;
};

/// SIGTERM to every process of every running instance that query asks for;
/// true when there was one and each process got it or had already ended
/// (a process that could not be signalled is logged as a warning).
/// Throws std::runtime_error when the records cannot be read.
bool stop_instances(const RecordQuery& query);

}  // namespace kestrun
}  // namespace velmor
