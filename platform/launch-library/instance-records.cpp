#include "instance-records.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "desktop-entry.h"
#include "processes.h"
#include "regular-file.h"

namespace velmor {
namespace kestrun {

namespace {

constexpr const char* kRecordGroup = "Instance";
constexpr const char* kSuffix = ".record";

constexpr size_t kMaxRecordSize = 4096;

std::string records_dir_path()
{
    // A relative XDG_RUNTIME_DIR names another folder from each current
    // directory: records written from one would be missing from the next.
    // It counts as unset, where GLib falls back to the user's cache directory.
    const gchar* base = g_get_user_runtime_dir();
    if (!g_path_is_absolute(base))
        base = g_get_user_cache_dir();
    g_autofree gchar* dir = g_build_filename(base, "velmor-kestrun", nullptr);
    return dir;
}

// The directory, made if missing, opened and checked as the runtime
// directory itself would be: records there name processes to signal, so it
// must be this user's and no one else's to write. A symbolic link there could
// send records anywhere, so it is refused rather than followed.
int open_records_dir(const std::string& dir)
{
    if (!g_path_is_absolute(dir.c_str()))
        throw std::runtime_error("The instance records directory '" + dir
                                 + "' is a relative path; it is not used");
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // Made only when it cannot be opened as it is: every tool run asks for
    // it, and it is there but the first time. Anything else in its place
    // fails the making or the second open, with the same message as ever.
    int fd = open(dir.c_str(), flags);
    if (fd < 0 && g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
        const int error = errno;
        throw std::runtime_error("Cannot make the instance records directory '" + dir
                                 + "': " + g_strerror(error));
    }
    if (fd < 0)
        fd = open(dir.c_str(), flags);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP || error == ENOTDIR)
            throw std::runtime_error("The instance records directory '" + dir
                                     + "' is a symbolic link or no directory");
        throw std::runtime_error("Cannot open the instance records directory '" + dir
                                 + "': " + g_strerror(error));
    }
    struct stat status {};
    std::string refusal;
    if (fstat(fd, &status) != 0)
        refusal = std::string("cannot be examined: ") + g_strerror(errno);
    else if (status.st_uid != geteuid())
        refusal = "belongs to another user (uid " + std::to_string(status.st_uid) + ")";
    else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        refusal = "may be written by other users";
    if (!refusal.empty()) {
        close(fd);
        throw std::runtime_error("The instance records directory '" + dir + "' " + refusal
                                 + "; it is not used");
    }
    return fd;
}

std::string record_path(const std::string& dir, const std::string& instance_id)
{
    g_autofree gchar* path = g_build_filename(dir.c_str(), (instance_id + kSuffix).c_str(), nullptr);
    return path;
}

// Reads the keys of one record; any key missing or malformed spoils it.
class RecordReader {
public:
    explicit RecordReader(GKeyFile* keyfile) : keyfile_(keyfile) {}

    bool has(const char* key) const { return g_key_file_has_key(keyfile_, kRecordGroup, key, nullptr); }

    std::optional<std::string> string(const char* key) const
    {
        g_autofree gchar* value = g_key_file_get_string(keyfile_, kRecordGroup, key, nullptr);
        if (value == nullptr)
            return std::nullopt;
        return std::string(value);
    }

    std::optional<guint64> number(const char* key) const
    {
        g_autoptr(GError) error = nullptr;
        const guint64 value = g_key_file_get_uint64(keyfile_, kRecordGroup, key, &error);
        if (error != nullptr)
            return std::nullopt;
        return value;
    }

    std::optional<bool> boolean(const char* key) const
    {
        g_autoptr(GError) error = nullptr;
        const gboolean value = g_key_file_get_boolean(keyfile_, kRecordGroup, key, &error);
        if (error != nullptr)
            return std::nullopt;
        return value != FALSE;
    }

private:
    GKeyFile* keyfile_;
};

// "<name>.record.XXXXXX": where g_file_set_contents writes a record before
// it renames it over "<name>.record".
bool is_temporary_record(const char* name)
{
    const char* suffix = g_strrstr(name, ".record.");
    if (suffix == nullptr || suffix == name)
        return false;
    const char* random = suffix + strlen(".record.");
    return strlen(random) == 6 && std::all_of(random, random + 6, [](char c) { return g_ascii_isalnum(c); });
}

// Hex digits as new_token() makes them; anything else would not survive the
// trip through an environment intact.
bool is_token(const std::string& token)
{
    return token.size() <= 64
           && std::all_of(token.begin(), token.end(), [](char c) { return g_ascii_isxdigit(c); });
}

// Up to limit bytes of fd; none when it holds more (errno EFBIG) or cannot
// be read (errno says why).
std::optional<std::string> read_at_most(int fd, size_t limit)
{
    std::string text(limit + 1, '\0');
    size_t length = 0;
    while (length < text.size()) {
        const ssize_t count = read(fd, &text[length], text.size() - length);
        if (count == 0) {
            text.resize(length);
            return text;
        }
        if (count < 0 && errno != EINTR)
            return std::nullopt;
        if (count > 0)
            length += count;
    }
    errno = EFBIG;
    return std::nullopt;
}

// The text of the record file name in dir_fd, of the type the listing gave:
// a regular file of a record's size, opened so that no other kind of file (a
// FIFO, a device) can make the read wait; none for anything else. Throws when
// the file could not be read for now (see failed_for_now): that says nothing
// of the record, which must then stay.
std::optional<std::string> read_record_file(int dir_fd, const std::string& dir, const char* name,
                                            unsigned char listed_type)
{
    const auto unreadable = [&dir, name](int error) -> std::optional<std::string> {
        if (failed_for_now(error))
            throw std::runtime_error("Cannot read the instance record '" + dir + "/" + name
                                     + "': " + g_strerror(error));
        return std::nullopt;
    };
    struct stat status {};
    // Most file systems tell the type in the listing: no stat for those.
    if (listed_type == DT_UNKNOWN && fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return unreadable(errno);
    if (listed_type != DT_REG && !(listed_type == DT_UNKNOWN && S_ISREG(status.st_mode)))
        return std::nullopt;
    const int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return unreadable(errno);
    // Checked on what was opened: the name may have been replaced since.
    std::optional<std::string> text;
    int error = 0;
    if (fstat(fd, &status) != 0)
        error = errno;
    else if (S_ISREG(status.st_mode) && status.st_size <= static_cast<off_t>(kMaxRecordSize)
             && !(text = read_at_most(fd, kMaxRecordSize)))
        error = errno;
    close(fd);
    return error != 0 ? unreadable(error) : text;
}

}  // namespace

// The record text holds, when it is one this library wrote: every key present
// and sane, and the file named after the instance it describes.
std::optional<InstanceRecord> parse_record(const std::string& text, const std::string& file_name)
{
    g_autoptr(GKeyFile) keyfile = g_key_file_new();
    if (!g_key_file_load_from_data(keyfile, text.data(), text.size(), G_KEY_FILE_NONE, nullptr))
        return std::nullopt;
    const RecordReader reader(keyfile);
    const std::optional<std::string> app_id = reader.string("AppID");
    const std::optional<std::string> instance_id = reader.string("InstanceID");
    const std::optional<guint64> pid = reader.number("PrimaryPid");
    const std::optional<guint64> start_time = reader.number("StartTime");
    const std::optional<bool> has_urls = reader.boolean("HasURLs");
    if (!app_id || !instance_id || !pid || !start_time || !has_urls)
        return std::nullopt;
    if (*pid == 0 || *pid > G_MAXINT32 || !desktop_entry::is_safe_name(*app_id))
        return std::nullopt;
    // Absent from records written before there were tokens: those instances
    // end, as far as we can tell, with their primary process.
    const std::optional<std::string> token = reader.has("Token") ? reader.string("Token") : std::string();
    if (!token || !is_token(*token))
        return std::nullopt;

    InstanceRecord record;
    record.app_id = *app_id;
    record.primary_pid = static_cast<pid_t>(*pid);
    record.start_time = *start_time;
    record.has_urls = *has_urls;
    record.token = *token;
    if (reader.has("HelperType")) {
        const std::optional<std::string> type = reader.string("HelperType");
        const std::optional<bool> multiple = reader.boolean("MultipleInstances");
        if (!type || !multiple || !desktop_entry::is_safe_name(*type))
            return std::nullopt;
        record.helper_type = *type;
        record.multiple_instances = *multiple;
    }
    if (record.instance_id() != *instance_id || file_name != record.instance_id() + kSuffix)
        return std::nullopt;
    return record;
}

std::string InstanceRecord::instance_id() const
{
    return std::to_string(primary_pid) + "-" + std::to_string(start_time);
}

std::string usable_records_dir()
{
    const std::string dir = records_dir_path();
    close(open_records_dir(dir));
    return dir;
}

namespace {

// Takes an exclusive flock on fd within seconds: 0 when taken, EWOULDBLOCK
// when the time ran out, else why it could not be.
//
// flock has no bound of its own, and polling it with LOCK_NB loses the lock
// to the waiters that the kernel wakes the moment it is free: under
// contention a poller may not get it at all. So the wait is done in the
// kernel's queue, by a thread that the caller stops waiting for at the
// deadline, rather than with a timer signal that would have to borrow one of
// the host program's signals. The thread waits on a descriptor of its own for
// the same open file: if the caller has given up and closed fd by the time
// the lock comes, closing that last descriptor releases it at once.
int lock_within(int fd, int seconds)
{
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return 0;
    if (errno != EWOULDBLOCK && errno != EINTR)
        return errno;
    struct Wait {
        std::mutex mutex;
        std::condition_variable over;
        bool done = false;
        int error = 0;
    };
    const auto wait = std::make_shared<Wait>();
    const int waiter_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (waiter_fd < 0)
        return errno;
    // The thread starts with every signal blocked, so that none of the host
    // program's handlers ever runs on it.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        std::thread([wait, waiter_fd] {
            int result = 0;
            while ((result = flock(waiter_fd, LOCK_EX) == 0 ? 0 : errno) == EINTR) {
            }
            {
                const std::lock_guard<std::mutex> hold(wait->mutex);
                wait->done = true;
                wait->error = result;
            }
            wait->over.notify_one();
            close(waiter_fd);
        }).detach();
    } catch (const std::system_error& error) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        close(waiter_fd);
        return error.code().value();
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    std::unique_lock<std::mutex> hold(wait->mutex);
    if (!wait->over.wait_for(hold, std::chrono::seconds(seconds), [&wait] { return wait->done; }))
        return EWOULDBLOCK;
    return wait->error;
}

}  // namespace

DirectoryLock::DirectoryLock(const std::string& file_name)
    : dir_(records_dir_path()), dir_fd_(open_records_dir(dir_))
{
    const std::string path = dir_ + "/" + file_name;
    // Close-on-exec: a started program that inherited the descriptor would
    // hold the lock for as long as it runs. Non-blocking: a FIFO in its place
    // must not hold the open.
    fd_ = openat(dir_fd_, file_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    struct stat status {};
    std::string failure;
    if (fd_ < 0)
        failure = std::string("Cannot open the instance records lock '") + path + "': " + g_strerror(errno);
    else if (fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode))
        failure = "The instance records lock '" + path + "' is not a regular file";
    // Whoever holds the lock holds it for a moment: longer means a process
    // stuck in it, or another user's lock file, and no caller waits for that.
    const int error = failure.empty() ? lock_within(fd_, kLockWaitSeconds) : 0;
    if (error == EWOULDBLOCK)
        failure = "The instance records lock '" + path + "' is still held by another process after "
                  + std::to_string(kLockWaitSeconds) + " seconds";
    else if (error != 0)
        failure = "Cannot lock '" + path + "': " + g_strerror(error);
    if (!failure.empty()) {
        if (fd_ >= 0)
            close(fd_);
        close(dir_fd_);
        throw std::runtime_error(failure);
    }
}

DirectoryLock::~DirectoryLock()
{
    // Closing the only descriptor of the open file releases the lock.
    close(fd_);
    close(dir_fd_);
}

namespace {

std::string helper_start_lock_name(const std::string& helper_type, const std::string& app_id)
{
    // Type and id together may be longer than a file name may be.
    const std::string both = helper_type + '\0' + app_id;
    g_autofree gchar* digest = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(both.data()), both.size());
    return std::string("helper-") + digest + ".lock";
}

}  // namespace

HelperStartLock::HelperStartLock(const std::string& helper_type, const std::string& app_id)
    : DirectoryLock(helper_start_lock_name(helper_type, app_id))
{
}

std::string record_text(const InstanceRecord& record)
{
    g_autoptr(GKeyFile) keyfile = g_key_file_new();
    g_key_file_set_string(keyfile, kRecordGroup, "AppID", record.app_id.c_str());
    g_key_file_set_string(keyfile, kRecordGroup, "InstanceID", record.instance_id().c_str());
    g_key_file_set_integer(keyfile, kRecordGroup, "PrimaryPid", record.primary_pid);
    g_key_file_set_uint64(keyfile, kRecordGroup, "StartTime", record.start_time);
    g_key_file_set_boolean(keyfile, kRecordGroup, "HasURLs", record.has_urls);
    if (!record.token.empty())
        g_key_file_set_string(keyfile, kRecordGroup, "Token", record.token.c_str());
    if (record.is_helper()) {
        g_key_file_set_string(keyfile, kRecordGroup, "HelperType", record.helper_type.c_str());
        g_key_file_set_boolean(keyfile, kRecordGroup, "MultipleInstances", record.multiple_instances);
    }
    gsize length = 0;
    g_autofree gchar* data = g_key_file_to_data(keyfile, &length, nullptr);
    return std::string(data, length);
}

void write_record(const RecordsLock& lock, const InstanceRecord& record)
{
    const std::string text = record_text(record);
    const std::string path = record_path(lock.dir(), record.instance_id());
    g_autoptr(GError) error = nullptr;
    // Written to a temporary file and renamed over: a reader sees the whole
    // record or none. Never synced to disk: a record names processes, which
    // a crash of the machine ends too, and one cut short by it is pruned as
    // no record of ours. A sync would make every start wait on the disk
    // where the records are not on a memory file system. The name is new
    // each time, so "only existing" leaves out every sync and keeps the rename.
    if (!g_file_set_contents_full(path.c_str(), text.data(), text.size(),
                                  static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT
                                                                     | G_FILE_SET_CONTENTS_ONLY_EXISTING),
                                  0600, &error))
        throw std::runtime_error("Cannot write the instance record '" + path + "': " + error->message);
}

std::vector<InstanceRecord> running_records(const RecordsLock& lock)
{
    std::vector<InstanceRecord> running;
    // The listing owns the descriptor it reads and closes it; the lock's stays open.
    const std::string what = "the instance records directory '" + lock.dir() + "'";
    const int listing_fd = dup(lock.dir_fd());
    std::unique_ptr<DIR, int (*)(DIR*)> dir(listing_fd >= 0 ? fdopendir(listing_fd) : nullptr, closedir);
    if (!dir) {
        const int error = errno;
        if (listing_fd >= 0)
            close(listing_fd);
        throw std::runtime_error("Cannot read " + what + ": " + g_strerror(error));
    }
    // The copy shares its position with the lock's descriptor.
    rewinddir(dir.get());
    std::optional<std::vector<processes::Process>> table;
    while (const dirent* entry = next_entry(dir.get(), what)) {
        const char* name = entry->d_name;
        // Records are written only under the lock we hold, so the temporary
        // file of one is that of a writer that died before its rename.
        if (is_temporary_record(name)) {
            unlinkat(lock.dir_fd(), name, 0);
            continue;
        }
        if (!g_str_has_suffix(name, kSuffix))
            continue;
        const std::optional<std::string> text =
            read_record_file(lock.dir_fd(), lock.dir(), name, entry->d_type);
        std::optional<InstanceRecord> record = text ? parse_record(*text, name) : std::nullopt;
        if (record && processes::session_lives(record->tie(), table))
            running.push_back(std::move(*record));
        else
            // A directory of that name stays: it is no file of ours to empty.
            unlinkat(lock.dir_fd(), name, 0);
    }
    std::sort(running.begin(), running.end(), [](const InstanceRecord& a, const InstanceRecord& b) {
        return a.start_time != b.start_time ? a.start_time < b.start_time : a.primary_pid < b.primary_pid;
    });
    return running;
}

RecordQuery RecordQuery::applications(std::optional<std::string> app_id)
{
    return RecordQuery{std::nullopt, std::move(app_id), std::nullopt};
}

RecordQuery RecordQuery::helpers(std::string type, std::optional<std::string> app_id)
{
    return RecordQuery{std::move(type), std::move(app_id), std::nullopt};
}

bool RecordQuery::matches(const InstanceRecord& record) const
{
    // An empty type is no helper's: it matches nothing rather than every
    // application's own instances.
    const bool kind =
        helper_type ? record.is_helper() && record.helper_type == *helper_type : !record.is_helper();
    return kind && (!app_id || record.app_id == *app_id)
           && (!instance_id || record.instance_id() == *instance_id);
}

std::vector<InstanceRecord> running_records(const RecordQuery& query)
{
    const RecordsLock lock;
    std::vector<InstanceRecord> records = running_records(lock);
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&query](const InstanceRecord& record) { return !query.matches(record); }),
                  records.end());
    return records;
}

std::set<std::string> running_app_ids(const RecordQuery& query)
{
    std::set<std::string> ids;
    for (const InstanceRecord& record : running_records(query))
        ids.insert(record.app_id);
    return ids;
}

}  // namespace kestrun
}  // namespace velmor
