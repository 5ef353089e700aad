#include "instance-records.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "desktop-entry.h"

namespace velmor {
namespace kestrun {

namespace {

constexpr const char* kGroup = "Instance";
constexpr const char* kSuffix = ".record";

std::string records_dir_path()
{
    g_autofree gchar* dir = g_build_filename(g_get_user_runtime_dir(), "velmor-kestrun", nullptr);
    return dir;
}

// The directory, made if missing. A symbolic link there could send records
// anywhere, so it is refused rather than followed.
std::string make_records_dir()
{
    const std::string dir = records_dir_path();
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
        const int error = errno;
        throw std::runtime_error("Cannot make the instance records directory '" + dir
                                 + "': " + g_strerror(error));
    }
    if (g_file_test(dir.c_str(), G_FILE_TEST_IS_SYMLINK)
        || !g_file_test(dir.c_str(), G_FILE_TEST_IS_DIR))
        throw std::runtime_error("The instance records directory '" + dir + "' is a symbolic link or no directory");
    return dir;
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

    bool has(const char* key) const { return g_key_file_has_key(keyfile_, kGroup, key, nullptr); }

    std::optional<std::string> string(const char* key) const
    {
        g_autofree gchar* value = g_key_file_get_string(keyfile_, kGroup, key, nullptr);
        if (value == nullptr)
            return std::nullopt;
        return std::string(value);
    }

    std::optional<guint64> number(const char* key) const
    {
        g_autoptr(GError) error = nullptr;
        const guint64 value = g_key_file_get_uint64(keyfile_, kGroup, key, &error);
        if (error != nullptr)
            return std::nullopt;
        return value;
    }

    std::optional<bool> boolean(const char* key) const
    {
        g_autoptr(GError) error = nullptr;
        const gboolean value = g_key_file_get_boolean(keyfile_, kGroup, key, &error);
        if (error != nullptr)
            return std::nullopt;
        return value != FALSE;
    }

private:
    GKeyFile* keyfile_;
};

// The record file_name holds, when it is one this library wrote: every key
// present and sane, and the file named after the instance it describes.
std::optional<InstanceRecord> parse_record(const std::string& path, const std::string& file_name)
{
    g_autoptr(GKeyFile) keyfile = g_key_file_new();
    if (!g_key_file_load_from_file(keyfile, path.c_str(), G_KEY_FILE_NONE, nullptr))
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

    InstanceRecord record;
    record.app_id = *app_id;
    record.primary_pid = static_cast<pid_t>(*pid);
    record.start_time = *start_time;
    record.has_urls = *has_urls;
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

}  // namespace

std::string InstanceRecord::instance_id() const
{
    return std::to_string(primary_pid) + "-" + std::to_string(start_time);
}

std::vector<processes::Process> instance_processes(const InstanceRecord& record,
                                                   const std::vector<processes::Process>& table)
{
    // While any process of a session lives, the kernel keeps its id, the
    // leader's pid, from being handed out again. So a live process with the
    // recorded pid but another start time means the session is over, and any
    // process in a session of that id belongs to the newcomer.
    for (const processes::Process& process : table)
        if (process.pid == record.primary_pid && process.start_time != record.start_time)
            return {};
    std::vector<processes::Process> members;
    for (const processes::Process& process : table)
        if (process.alive && process.session == record.primary_pid)
            members.push_back(process);
    std::stable_partition(members.begin(), members.end(), [&record](const processes::Process& p) {
        return p.pid == record.primary_pid;
    });
    return members;
}

RecordsLock::RecordsLock() : dir_(make_records_dir())
{
    g_autofree gchar* path = g_build_filename(dir_.c_str(), "lock", nullptr);
    // Close-on-exec: a started program that inherited the descriptor would
    // hold the lock for as long as it runs.
    fd_ = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
        const int error = errno;
        throw std::runtime_error(std::string("Cannot open the instance records lock '") + path
                                 + "': " + g_strerror(error));
    }
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const int error = errno;
            close(fd_);
            throw std::runtime_error(std::string("Cannot lock '") + path + "': " + g_strerror(error));
        }
    }
}

RecordsLock::~RecordsLock()
{
    // Closing the only descriptor of the open file releases the lock.
    close(fd_);
}

void write_record(const RecordsLock& lock, const InstanceRecord& record)
{
    g_autoptr(GKeyFile) keyfile = g_key_file_new();
    g_key_file_set_string(keyfile, kGroup, "AppID", record.app_id.c_str());
    g_key_file_set_string(keyfile, kGroup, "InstanceID", record.instance_id().c_str());
    g_key_file_set_integer(keyfile, kGroup, "PrimaryPid", record.primary_pid);
    g_key_file_set_uint64(keyfile, kGroup, "StartTime", record.start_time);
    g_key_file_set_boolean(keyfile, kGroup, "HasURLs", record.has_urls);
    if (record.is_helper()) {
        g_key_file_set_string(keyfile, kGroup, "HelperType", record.helper_type.c_str());
        g_key_file_set_boolean(keyfile, kGroup, "MultipleInstances", record.multiple_instances);
    }
    gsize length = 0;
    g_autofree gchar* data = g_key_file_to_data(keyfile, &length, nullptr);
    const std::string path = record_path(lock.dir(), record.instance_id());
    g_autoptr(GError) error = nullptr;
    // Written to a temporary file and renamed over: a reader sees the whole
    // record or none.
    if (!g_file_set_contents_full(path.c_str(), data, length, G_FILE_SET_CONTENTS_CONSISTENT, 0600,
                                  &error))
        throw std::runtime_error("Cannot write the instance record '" + path + "': " + error->message);
}

namespace {

// True while a process of the instance's session lives. The primary process,
// alive as itself, settles that with one read; only an instance whose primary
// has ended needs the whole of /proc, read once for all such records, to find
// what it left in its session.
bool is_running(const InstanceRecord& record, std::optional<std::vector<processes::Process>>& table)
{
    const std::optional<processes::Process> primary = processes::read(record.primary_pid);
    if (primary && primary->alive && primary->start_time == record.start_time
        && primary->session == record.primary_pid)
        return true;
    if (!table)
        table = processes::all();
    return !instance_processes(record, *table).empty();
}

}  // namespace

std::vector<InstanceRecord> running_records(const RecordsLock& lock)
{
    std::vector<InstanceRecord> running;
    g_autoptr(GDir) dir = g_dir_open(lock.dir().c_str(), 0, nullptr);
    if (dir == nullptr)
        return running;
    std::optional<std::vector<processes::Process>> table;
    while (const gchar* name = g_dir_read_name(dir)) {
        // Temporary files of a write in progress elsewhere end otherwise.
        if (!g_str_has_suffix(name, kSuffix))
            continue;
        g_autofree gchar* path = g_build_filename(lock.dir().c_str(), name, nullptr);
        std::optional<InstanceRecord> record = parse_record(path, name);
        if (record && is_running(*record, table))
            running.push_back(std::move(*record));
        else
            g_unlink(path);
    }
    std::sort(running.begin(), running.end(), [](const InstanceRecord& a, const InstanceRecord& b) {
        return a.start_time != b.start_time ? a.start_time < b.start_time : a.primary_pid < b.primary_pid;
    });
    return running;
}

std::vector<InstanceRecord> running_records()
{
    const RecordsLock lock;
    return running_records(lock);
}

}  // namespace kestrun
}  // namespace velmor
