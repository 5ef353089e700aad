#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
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
    /// The token in the environment of every process it started; empty in a
    /// record written before tokens were.
    std::string token;

    /// "<primary pid>-<start time>": unique among the records, and the base of
    /// the record's file name.
    std::string instance_id() const;
    /// True for a helper's instance.
    bool is_helper() const { return !helper_type.empty(); }
    /// What ties a process to this instance.
    processes::InstanceTie tie() const { return {primary_pid, start_time, token}; }
};

/// The records directory, made (mode 0700) if missing; throws
/// std::runtime_error when it cannot be made, is a symbolic link or no
/// directory, belongs to another user, or others may write to it: records
/// there could name anyone's processes.
std::string usable_records_dir();

/// An exclusive flock on a file of the records directory, held for as long as
/// this lives. Taking it waits at most kLockWait for whoever holds it, then
/// throws std::runtime_error, as when the directory is unusable.
class DirectoryLock {
public:
    ~DirectoryLock();

    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

    /// The records directory.
    const std::string& dir() const { return dir_; }
    /// The records directory, open.
    int dir_fd() const { return dir_fd_; }

    /// How long taking a lock waits for another holder.
    static constexpr int kLockWaitSeconds = 3;

protected:
    explicit DirectoryLock(const std::string& file_name);

private:
    std::string dir_;
    int dir_fd_ = -1;
    int fd_ = -1;
};

/// The lock of the records ("lock"): held while they are read, pruned or
/// written, and never across anything that waits on the outside world, so
/// that no process keeps another from its records for long.
class RecordsLock : public DirectoryLock {
public:
    RecordsLock() : DirectoryLock("lock") {}
};

/// Held by a start of a single-instance helper, from the look for its running
/// instance until the started one is recorded, so that two callers at once
/// start one. Only starts of the same type for the same application wait for
/// it; its file is named after a digest of the two.
class HelperStartLock : public DirectoryLock {
public:
    HelperStartLock(const std::string& helper_type, const std::string& app_id);
};

/// The text of record's file, named instance_id() + ".record".
std::string record_text(const InstanceRecord& record);

/// The record text holds, when it is one this library wrote: every key
/// present and sane, and file_name the one its instance is recorded under.
std::optional<InstanceRecord> parse_record(const std::string& text, const std::string& file_name);

/// Writes record atomically; throws std::runtime_error when it cannot.
void write_record(const RecordsLock& lock, const InstanceRecord& record);

/// The records of every running instance, oldest first. Records of instances
/// that no longer run, *.record files that are not records (anything but
/// a regular file of at most a few kilobytes included, never opened in a way
/// that could block), and the temporary files of writes that never ended are
/// deleted.
std::vector<InstanceRecord> running_records(const RecordsLock& lock);

/// Which running instances a caller asks for.
struct RecordQuery {
    /// Only helpers' instances of this type; when unset, only applications' own.
    std::optional<std::string> helper_type;
    /// Only instances for this application; when unset, any application's.
    std::optional<std::string> app_id;
    /// Only the instance of this id; when unset, any.
    std::optional<std::string> instance_id;

    /// An application's own instances (every application's when app_id is unset).
    static RecordQuery applications(std::optional<std::string> app_id = std::nullopt);
    /// The instances of helper type (for every application when app_id is unset).
    static RecordQuery helpers(std::string type, std::optional<std::string> app_id = std::nullopt);

    bool matches(const InstanceRecord& record) const;
};

/// The running records that query asks for, oldest first, under a lock of
/// their own; pruned as running_records(lock) prunes.
std::vector<InstanceRecord> running_records(const RecordQuery& query);

/// The ids of the applications that the records query asks for belong to.
std::set<std::string> running_app_ids(const RecordQuery& query);

}  // namespace kestrun
}  // namespace velmor
