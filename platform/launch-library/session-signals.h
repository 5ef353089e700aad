#pragma once

#include <string>

#include <velmor-kestrun/velmor-kestrun.h>

// How the library tells observers, in this process and in others, that an
// application started, took focus or failed: broadcast signals on the session
// bus, interface "com.corvinth.VelmorKestrun", object path "/". failure-signal
// sends the same ApplicationFailed, so its reports reach the same observers.

namespace velmor {
namespace kestrun {
namespace session_signals {

/// Broadcasts ApplicationStarted (appid); without a session bus, logs a warning.
void emit_started(const std::string& appid);
/// Broadcasts ApplicationFocus (appid); without a session bus, logs a warning.
void emit_focus(const std::string& appid);
/// Broadcasts ApplicationFailed (appid, "start-failure"); without a session
/// bus, logs a warning.
void emit_start_failure(const std::string& appid);

/// Which signal an observer listens to.
enum class Kind { Started, Focus, Failed };

/// Subscribes observer (a VelmorKestrunAppObserver for Started and Focus, a
/// VelmorKestrunAppFailedObserver for Failed) on the shared session bus, on
/// the caller's thread-default main context. False without a session bus.
bool add_observer(Kind kind, void (*observer)(), gpointer user_data);
/// Removes the oldest registration of kind with the same observer and user
/// data; false when there is none.
bool delete_observer(Kind kind, void (*observer)(), gpointer user_data);

}  // namespace session_signals
}  // namespace kestrun
}  // namespace velmor
