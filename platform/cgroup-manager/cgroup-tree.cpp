#include "cgroup-tree.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <utility>

#include <gio/gio.h>
#include <glib/gstdio.h>

GQuark cgmanager_error_quark()
{
    static const GDBusErrorEntry entries[] = {
        {CGMANAGER_ERROR_FAILED, "org.linuxcontainers.cgmanager0_0.Error.Failed"},
        {CGMANAGER_ERROR_INVALID_CONTROLLER, "org.linuxcontainers.cgmanager0_0.Error.InvalidController"},
        {CGMANAGER_ERROR_INVALID_GROUP, "org.linuxcontainers.cgmanager0_0.Error.InvalidGroup"},
        {CGMANAGER_ERROR_NO_SUCH_GROUP, "org.linuxcontainers.cgmanager0_0.Error.NoSuchGroup"},
    };
    static gsize quark = 0;
    g_dbus_error_register_error_domain("cgmanager-error-quark", &quark, entries, G_N_ELEMENTS(entries));
    return static_cast<GQuark>(quark);
}

namespace {

bool has_part(const std::string& path, const char* part)
{
    g_auto(GStrv) parts = g_strsplit(path.c_str(), "/", -1);
    return g_strv_contains(parts, part);
}

bool list_contains(const char* comma_separated, const char* item)
{
    g_auto(GStrv) items = g_strsplit(comma_separated, ",", -1);
    return g_strv_contains(items, item);
}

// One group's own members. v1 lists every thread of the group in "tasks";
// v2's "cgroup.threads" is the same list, so a caller gets the same kind of
// ids from either tree. False when the list cannot be read.
bool add_listed_tasks(const std::string& directory, bool unified, std::set<gint32>& ids, GError** error)
{
    g_autofree char* path =
        g_build_filename(directory.c_str(), unified ? "cgroup.threads" : "tasks", nullptr);
    g_autofree char* contents = nullptr;
    if (!g_file_get_contents(path, &contents, nullptr, error))
        return false;
    g_auto(GStrv) lines = g_strsplit(contents, "\n", -1);
    for (char** line = lines; *line != nullptr; ++line) {
        gint64 id = 0;
        if (g_ascii_string_to_signed(*line, 10, 1, G_MAXINT32, &id, nullptr))
            ids.insert(static_cast<gint32>(id));
    }
    return true;
}

bool is_directory(const char* path)
{
    GStatBuf status;
    return g_lstat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

void add_tasks_of_subgroups(const std::string& directory, bool unified, std::set<gint32>& ids)
{
    // A subgroup removed while we walk has taken its tasks with it: nothing
    // is missing from the answer, so such failures are passed over.
    g_autoptr(GDir) dir = g_dir_open(directory.c_str(), 0, nullptr);
    if (dir == nullptr)
        return;
    while (const char* entry = g_dir_read_name(dir)) {
        g_autofree char* child = g_build_filename(directory.c_str(), entry, nullptr);
        if (!is_directory(child))
            continue;
        add_listed_tasks(child, unified, ids, nullptr);
        add_tasks_of_subgroups(child, unified, ids);
    }
}

/// A file descriptor, closed when it goes.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(Fd&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

/// The /proc directory of a task. Everything read through it is of that very
/// task: once the task is gone, reads fail rather than reach a newcomer with
/// the same id.
Fd open_task(pid_t id)
{
    g_autofree char* path = g_strdup_printf("/proc/%d", static_cast<int>(id));
    return Fd(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

/// The NSpid ids of the task whose /proc directory is given.
std::vector<gint32> namespace_ids_at(const Fd& task)
{
    Fd file(openat(task.get(), "status", O_RDONLY | O_CLOEXEC));
    std::string status;
    char buffer[4096];
    ssize_t count = 0;
    while (file.get() >= 0 && ((count = read(file.get(), buffer, sizeof buffer)) > 0 || errno == EINTR))
        status.append(buffer, std::max<ssize_t>(count, 0));
    return namespace_ids(status);
}

/// What tells one pid namespace from another: its file's identity.
struct NamespaceId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const NamespaceId& other) const { return device == other.device && inode == other.inode; }
};

/// The pid namespace levels above the task's own; nothing when it cannot be
/// told (the task is gone, or is another user's and we are not root).
std::optional<NamespaceId> pid_namespace_above(const Fd& task, size_t levels)
{
    Fd space(openat(task.get(), "ns/pid", O_RDONLY | O_CLOEXEC));
    for (; space.get() >= 0 && levels > 0; --levels)
        space = Fd(ioctl(space.get(), NS_GET_PARENT));
    struct stat status {};
    if (space.get() < 0 || fstat(space.get(), &status) != 0)
        return std::nullopt;
    return NamespaceId{status.st_dev, status.st_ino};
}

}  // namespace

std::optional<Hierarchy> freezer_hierarchy(const std::string& mountinfo)
{
    std::optional<Hierarchy> unified;
    g_auto(GStrv) lines = g_strsplit(mountinfo.c_str(), "\n", -1);
    for (char** line = lines; *line != nullptr; ++line) {
        // "id parent major:minor root mount-point options [optional...] -
        //  type source super-options"
        g_auto(GStrv) fields = g_strsplit(*line, " ", -1);
        const guint count = g_strv_length(fields);
        guint separator = 6;
        while (separator < count && strcmp(fields[separator], "-") != 0)
            ++separator;
        if (separator + 3 >= count)
            continue;
        const char* type = fields[separator + 1];
        const char* super_options = fields[separator + 3];
        // mountinfo writes space, tab, newline and backslash as octal escapes.
        g_autofree char* root = g_strcompress(fields[3]);
        g_autofree char* mount_point = g_strcompress(fields[4]);
        if (strcmp(type, "cgroup") == 0 && list_contains(super_options, "freezer"))
            return Hierarchy{mount_point, root, false};
        if (strcmp(type, "cgroup2") == 0 && !unified)
            unified = Hierarchy{mount_point, root, true};
    }
    return unified;
}

std::optional<std::string> group_of_process(const std::string& proc_cgroup, bool unified)
{
    g_auto(GStrv) lines = g_strsplit(proc_cgroup.c_str(), "\n", -1);
    for (char** line = lines; *line != nullptr; ++line) {
        // "hierarchy-id:controllers:path"; the path itself may hold ':'.
        g_auto(GStrv) fields = g_strsplit(*line, ":", 3);
        if (g_strv_length(fields) != 3 || fields[2][0] != '/')
            continue;
        const bool matches = unified ? strcmp(fields[0], "0") == 0 && fields[1][0] == '\0'
                                     : list_contains(fields[1], "freezer");
        if (matches)
            return std::string(fields[2]);
    }
    return std::nullopt;
}

bool group_directory(const Hierarchy& hierarchy, const std::string& caller_group, const std::string& name,
                     std::string& directory, GError** error)
{
    if (g_path_is_absolute(name.c_str())) {
        g_set_error(error, cgmanager_error_quark(), CGMANAGER_ERROR_INVALID_GROUP,
                    "Group name '%s' is absolute: names are relative to the caller's cgroup", name.c_str());
        return false;
    }
    if (has_part(name, "..")) {
        g_set_error(error, cgmanager_error_quark(), CGMANAGER_ERROR_INVALID_GROUP,
                    "Group name '%s' has a '..' part: only the caller's cgroup and groups "
                    "below it can be asked for",
                    name.c_str());
        return false;
    }

    // Seen from another cgroup namespace, or through a mount of a subtree, the
    // caller's group may not be reachable under the mount point at all.
    const std::string& root = hierarchy.root;
    const bool below_root =
        root == "/" || caller_group == root || g_str_has_prefix(caller_group.c_str(), (root + "/").c_str());
    if (has_part(caller_group, "..") || !below_root) {
        g_set_error(error, cgmanager_error_quark(), CGMANAGER_ERROR_FAILED,
                    "The caller's cgroup %s is outside the hierarchy mounted on %s", caller_group.c_str(),
                    hierarchy.mount_point.c_str());
        return false;
    }
    const std::string inside = root == "/" ? caller_group : caller_group.substr(root.size());
    g_autofree char* joined =
        g_build_filename(hierarchy.mount_point.c_str(), inside.c_str(), name.c_str(), nullptr);
    // Only tidies the text (no "..", as checked above): "." parts, doubled and
    // trailing slashes go, so messages show the group as one would write it.
    g_autofree char* path = g_canonicalize_filename(joined, nullptr);
    directory = path;
    return true;
}

bool tasks_below(const std::string& directory, bool unified, std::vector<gint32>& tasks, GError** error)
{
    if (!is_directory(directory.c_str())) {
        g_set_error(error, cgmanager_error_quark(), CGMANAGER_ERROR_NO_SUCH_GROUP, "No such cgroup: %s",
                    directory.c_str());
        return false;
    }
    std::set<gint32> ids;
    g_autoptr(GError) local_error = nullptr;
    if (!add_listed_tasks(directory, unified, ids, &local_error)) {
        g_set_error(error, cgmanager_error_quark(), CGMANAGER_ERROR_FAILED, "Cannot read the tasks of %s: %s",
                    directory.c_str(), local_error->message);
        return false;
    }
    add_tasks_of_subgroups(directory, unified, ids);
    tasks.assign(ids.begin(), ids.end());
    return true;
}

std::vector<gint32> namespace_ids(const std::string& status)
{
    std::vector<gint32> ids;
    const char* line = strstr(status.c_str(), "\nNSpid:");
    if (line == nullptr)
        return ids;
    line += strlen("\nNSpid:");
    g_autofree char* text = g_strndup(line, strcspn(line, "\n"));
    g_auto(GStrv) words = g_strsplit_set(text, " \t", -1);
    for (char** word = words; *word != nullptr; ++word) {
        gint64 id = 0;
        if (g_ascii_string_to_signed(*word, 10, 1, G_MAXINT32, &id, nullptr))
            ids.push_back(static_cast<gint32>(id));
    }
    return ids;
}

bool tasks_as_seen_by(pid_t caller, std::vector<gint32>& tasks, GError** error)
{
    // The caller's namespace is the one at its depth below ours: its NSpid
    // line has an id for each level down to its own.
    const Fd caller_task = open_task(caller);
    const std::vector<gint32> caller_ids = namespace_ids_at(caller_task);
    const size_t depth = caller_ids.empty() ? 0 : caller_ids.size() - 1;
    if (depth == 0 && !caller_ids.empty())
        return true;  // ours: the ids are the caller's already
    const std::optional<NamespaceId> caller_space = pid_namespace_above(caller_task, 0);
    if (caller_ids.empty() || !caller_space) {
        g_set_error(error, cgmanager_error_quark(), CGMANAGER_ERROR_FAILED,
                    "Cannot tell the pid namespace of process %d", static_cast<int>(caller));
        return false;
    }

    // A task deep enough may still be in a sibling of the caller's namespace,
    // where its id there names some other process of the caller's: only the
    // namespace itself, not its depth, tells.
    std::vector<gint32> seen;
    for (const gint32 id : tasks) {
        const Fd task = open_task(id);
        const std::vector<gint32> ids = namespace_ids_at(task);
        if (ids.size() > depth && pid_namespace_above(task, ids.size() - 1 - depth) == caller_space)
            seen.push_back(ids[depth]);
    }
    std::sort(seen.begin(), seen.end());
    tasks = std::move(seen);
    return true;
}

bool tasks_of_group(pid_t pid, const std::string& name, std::vector<gint32>& tasks, GError** error)
{
    g_autoptr(GError) local_error = nullptr;
    g_autofree char* mountinfo = nullptr;
    if (!g_file_get_contents("/proc/self/mountinfo", &mountinfo, nullptr, &local_error)) {
        g_set_error(error, cgmanager_error_quark(), CGMANAGER_ERROR_FAILED, "Cannot read the mount table: %s",
                    local_error->message);
        return false;
    }
    const std::optional<Hierarchy> hierarchy = freezer_hierarchy(mountinfo);
    if (!hierarchy) {
        g_set_error_literal(error, cgmanager_error_quark(), CGMANAGER_ERROR_FAILED,
                            "Neither a cgroup v1 freezer hierarchy nor a cgroup v2 tree is mounted");
        return false;
    }

    g_autofree char* proc_path = g_strdup_printf("/proc/%d/cgroup", static_cast<int>(pid));
    g_autofree char* proc_cgroup = nullptr;
    if (!g_file_get_contents(proc_path, &proc_cgroup, nullptr, &local_error)) {
        g_set_error(error, cgmanager_error_quark(), CGMANAGER_ERROR_FAILED,
                    "Cannot read the caller's cgroup: %s", local_error->message);
        return false;
    }
    const std::optional<std::string> caller_group = group_of_process(proc_cgroup, hierarchy->unified);
    if (!caller_group) {
        g_set_error(error, cgmanager_error_quark(), CGMANAGER_ERROR_FAILED, "Process %d is in no %s cgroup",
                    static_cast<int>(pid), hierarchy->unified ? "cgroup v2" : "freezer");
        return false;
    }

    std::string directory;
    return group_directory(*hierarchy, *caller_group, name, directory, error)
           && tasks_below(directory, hierarchy->unified, tasks, error) && tasks_as_seen_by(pid, tasks, error);
}
