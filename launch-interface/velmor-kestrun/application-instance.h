#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include <velmor-kestrun/application.h>

namespace velmor {
namespace kestrun {

/// One running copy of an application: the process tree it started.
class VELMOR_KESTRUN_EXPORT Application::Instance {
public:
    /// Releases the handle; the instance keeps running.
    virtual ~Instance() = default;

    /// The id that tells this instance from the application's others.
    virtual std::string instanceId() = 0;
    /// True while a process of the instance lives.
    virtual bool isRunning() = 0;
    virtual bool hasPid(pid_t pid) = 0;
    /// Stops every process of the instance until `resume`.
    virtual void pause() = 0;
    /// The process the instance was started as; 0 once it is gone.
    virtual pid_t primaryPid() = 0;
    /// Asks the session to bring the instance's window to the front.
    virtual void focus() = 0;
    /// Every process of the instance, the primary one included.
    virtual std::vector<pid_t> pids() = 0;
    /// Lets the processes stopped by `pause` run again.
    virtual void resume() = 0;
    /// Kills every process of the instance at once (SIGKILL).
    virtual void kill() = 0;
    /// Waits until no process of the instance lives or timeout passes; true when none lives.
    virtual bool waitForExit(std::chrono::milliseconds timeout) = 0;
    virtual bool hasUrls() = 0;
    /// Asks every process of the instance to end (SIGTERM); does not wait.
    /// Throws std::runtime_error naming a process that lives on unsignalled,
    /// as pause, resume and kill do.
    virtual void stop() = 0;
};

}  // namespace kestrun
}  // namespace velmor
