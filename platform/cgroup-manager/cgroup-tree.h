#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <glib.h>

// Reading the freezer hierarchy: where it is mounted, which group a process is
// in, and which tasks sit in a group and below it. The parsers take the text of
// the /proc files rather than reading them, so that tests can feed them any
// machine's layout.

/// Errors of the service; each has its own D-Bus error name, so that a caller
/// can tell a wrong request from a missing group.
enum CgmanagerError {
    CGMANAGER_ERROR_FAILED,
    CGMANAGER_ERROR_INVALID_CONTROLLER,
    CGMANAGER_ERROR_INVALID_GROUP,
    CGMANAGER_ERROR_NO_SUCH_GROUP,
};

/// The error domain of CgmanagerError, registered with its D-Bus error names.
GQuark cgmanager_error_quark();

/// Where a cgroup hierarchy is mounted, as this process sees it.
struct Hierarchy {
    /// The directory it is mounted on.
    std::string mount_point;
    /// The group shown at mount_point: "/" unless only a subtree is mounted.
    std::string root;
    /// True for the cgroup v2 tree, false for the v1 freezer hierarchy.
    bool unified = false;
};

/// The v1 freezer hierarchy in the text of /proc/self/mountinfo, else the
/// cgroup v2 tree; nothing when neither is mounted.
std::optional<Hierarchy> freezer_hierarchy(const std::string& mountinfo);

/// The group of a process in the hierarchy ("/" or "/a/b"), from the text of
/// its /proc/<pid>/cgroup; nothing when it has no line for that hierarchy.
std::optional<std::string> group_of_process(const std::string& proc_cgroup, bool unified);

/// The directory of the group name, relative to the group caller_group; false
/// with an error when the name is absolute, has a ".." part, or the caller's
/// group lies outside what the mount shows.
bool group_directory(const Hierarchy& hierarchy, const std::string& caller_group, const std::string& name,
                     std::string& directory, GError** error);

/// Every task id listed in the group directory and in all groups below it,
/// each once, in ascending order; false with an error when the group is not
/// there or its own list cannot be read.
bool tasks_below(const std::string& directory, bool unified, std::vector<gint32>& tasks, GError** error);

/// The ids of the "NSpid:" line in the text of a /proc/<pid>/status: the
/// task's id in each pid namespace from the one /proc belongs to down to the
/// task's own; empty when there is no such line.
std::vector<gint32> namespace_ids(const std::string& status);

/// Task ids as this process numbers them, turned into the ids by which
/// process caller knows them; the tasks outside the caller's pid namespace
/// are left out. False with an error when the caller's namespace cannot be told.
bool tasks_as_seen_by(pid_t caller, std::vector<gint32>& tasks, GError** error);

/// The tasks of group name relative to the freezer group of process pid, and
/// below it, read from this machine's /proc and cgroup file systems, with the
/// ids by which process pid knows them.
bool tasks_of_group(pid_t pid, const std::string& name, std::vector<gint32>& tasks, GError** error);
