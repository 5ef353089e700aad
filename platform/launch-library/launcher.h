#pragma once

#include <glib.h>

#include <string>
#include <vector>

#include "instance-records.h"

// Starting programs: an application's desktop entry or a helper type's
// command, through GIO's desktop-app launching, each process it spawns in a
// session of its own and recorded as an instance.

namespace velmor {
namespace kestrun {

/// What to start and on whose behalf.
struct LaunchRequest {
    /// The application that the program runs as or for.
    std::string app_id;
    /// A key file whose "Desktop Entry" group says what to run (Exec, field codes).
    GKeyFile* entry = nullptr;
    /// Where the entry came from: what %k on its Exec line stands for, and
    /// named in messages.
    std::string source;
    /// URLs or paths to hand over through the Exec field codes.
    std::vector<std::string> urls;
    /// The helper type; empty when an application itself is started.
    std::string helper_type;
    /// For a helper: whether its type allows several instances.
    bool multiple_instances = false;
};

/// Starts request and records every process it spawned (one, or one per URL
/// when the Exec line takes a single file); the records, in spawn order. The
/// records lock is taken only to write them, never across the start. Throws
/// std::runtime_error when nothing could be started, the records directory
/// included (then before anything starts).
std::vector<InstanceRecord> launch_and_record(const LaunchRequest& request);

}  // namespace kestrun
}  // namespace velmor
