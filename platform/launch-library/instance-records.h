#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "processes.h"

// The running side's memory: one key file per started instance under
// $XDG_RUNTIME_DIR/velmor-kestrun/, shared by every process that uses the
// library. README.md documents the format.

namespace velmor {
namespace kestrun {

/// What was recorded when an instance was started.
struct InstanceRecord {
    /// The application it runs for.
    std::string app_id;
    /// The helper type it was started as; empty for an application's own instance.
    std::string helper_type;
    /// For a helper: whether its type allowed several instances when it was started.
    bool multiple_instances = false;
    /// Whether it was started with URLs.
    bool has_urls = false;
    /// The process it was started as, which leads the instance's session.
    pid_t primary_pid = 0;
    /// That process's start time; 0 when it had ended before it could be read.
    unsigned long long start_time = 0;

    /// "<primary pid>-<start time>": unique among the records, and the base of
    /// the record's file name.
    std::string instance_id() const;
    /// True for a helper's instance.
    bool is_helper() const { return !helper_type.empty(); }
};

/// The processes of record's instance in table: the live members of the
/// session its primary leads, the primary first, then by pid. None when the
/// recorded pid now names another process.
std::vector<processes::Process> instance_processes(const InstanceRecord& record,
                                                   const std::vector<processes::Process>& table);

/// Holds the records directory's lock file (flock) for as long as it lives, so
/// that reading, pruning and writing records in one process never interleaves
/// with another's. Throws std::runtime_error when the directory cannot be made
/// or the lock taken.
class RecordsLock {
public:
    RecordsLock();
    ~RecordsLock();

    RecordsLock(const RecordsLock&) = delete;
    RecordsLock& operator=(const RecordsLock&) = delete;

    /// The records directory.
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    int fd_ = -1;
};

/// Writes record atomically; throws std::runtime_error when it cannot.
void write_record(const RecordsLock& lock, const InstanceRecord& record);

/// The records of every running instance, oldest first. Records of instances
/// that no longer run, and files that are not records, are deleted.
std::vector<InstanceRecord> running_records(const RecordsLock& lock);

/// running_records() under a lock of its own.
std::vector<InstanceRecord> running_records();

}  // namespace kestrun
}  // namespace velmor
