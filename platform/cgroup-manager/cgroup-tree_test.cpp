// The layouts below are those of machines other than the one running the
// tests (pure v2, a subtree mount, escaped mount points), so they are fed in
// as text; the walk runs over a real directory tree.

#include "cgroup-tree.h"

#include <unistd.h>

#include <filesystem>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace {

// A hybrid layout. Here a tmpfs, a cgroup2 mount and a cpu hierarchy come before the freezer line.
// The freezer mount point holds an escaped space, and its super-options name devices too, so the
// freezer must be found as one item of the comma list.
const char* const hybrid_mountinfo =
    "31 23 0:28 / /sys/fs/cgroup rw,relatime shared:9 - tmpfs tmpfs rw,mode=755\n"
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime shared:10 - cgroup2 cgroup2 rw\n"
    "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime shared:11 - cgroup cgroup rw,cpu\n"
    "37 31 0:34 / /sys/fs/cgroup/freezer\\040tree rw,relatime - cgroup cgroup rw,devices,freezer\n";

TEST(FreezerHierarchy, PrefersTheV1FreezerOverTheUnifiedTree)
{
    // The cgroup2 line is only remembered, while the freezer line returns at once, so v1 wins
    // whichever comes first.
    const auto hierarchy = freezer_hierarchy(hybrid_mountinfo);
    ASSERT_TRUE(hierarchy);
    EXPECT_EQ(hierarchy->mount_point, "/sys/fs/cgroup/freezer tree");
    EXPECT_EQ(hierarchy->root, "/");
    EXPECT_FALSE(hierarchy->unified);
}

TEST(FreezerHierarchy, FallsBackToTheUnifiedTreeAndIgnoresOtherV1Controllers)
{
    // "freezerish" is no whole item of its list, so the cpu hierarchy is not taken. The cgroup2
    // mount of the subtree /lxc/c1 is the fallback, and its root field carries over.
    const auto hierarchy = freezer_hierarchy(
        "22 1 0:21 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu,freezerish\n"
        "25 1 0:22 /lxc/c1 /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n");
    ASSERT_TRUE(hierarchy);
    EXPECT_EQ(hierarchy->mount_point, "/sys/fs/cgroup");
    EXPECT_EQ(hierarchy->root, "/lxc/c1");
    EXPECT_TRUE(hierarchy->unified);
}

TEST(FreezerHierarchy, NothingWithoutACgroupMount)
{
    // A trailing empty line has too few fields to reach a "-" separator and is skipped.
    EXPECT_FALSE(freezer_hierarchy("23 1 0:5 / /proc rw - proc proc rw\n\n"));
    EXPECT_FALSE(freezer_hierarchy(""));
}

TEST(GroupOfProcess, ReadsTheFreezerLineOrTheUnifiedLine)
{
    // Splitting into at most three fields keeps the colon in "/harnwick/job:1". In v2 mode only
    // the "0::" line matches, not the name=systemd one.
    const std::string proc_cgroup =
        "9:name=systemd:/user.slice\n"
        "6:devices,freezer:/harnwick/job:1\n"
        "1:cpu:/\n"
        "0::/user.slice/app.scope\n";
    EXPECT_EQ(group_of_process(proc_cgroup, false), "/harnwick/job:1");
    EXPECT_EQ(group_of_process(proc_cgroup, true), "/user.slice/app.scope");
    EXPECT_FALSE(group_of_process("1:cpu:/\n", false));
    EXPECT_FALSE(group_of_process("1:cpu:/\n", true));
}

TEST(GroupDirectory, NamesAreRelativeToTheCallersGroupAsTheMountShowsIt)
{
    const Hierarchy whole{"/sys/fs/cgroup/freezer", "/", false};
    std::string directory;
    // An empty name stands for the caller's own group, since empty parts add nothing to the joined
    // path.
    ASSERT_TRUE(group_directory(whole, "/", "", directory, nullptr));
    EXPECT_EQ(directory, "/sys/fs/cgroup/freezer");
    ASSERT_TRUE(group_directory(whole, "/session", "harnwick/job-1", directory, nullptr));
    EXPECT_EQ(directory, "/sys/fs/cgroup/freezer/session/harnwick/job-1");
    // Canonicalizing drops the "." part and the doubled and trailing slashes, so this gives the
    // same directory as the plain name.
    ASSERT_TRUE(group_directory(whole, "/session", "./harnwick//job-1/", directory, nullptr));
    EXPECT_EQ(directory, "/sys/fs/cgroup/freezer/session/harnwick/job-1");

    const Hierarchy subtree{"/sys/fs/cgroup", "/lxc/c1", true};
    // The root /lxc/c1 is cut from the front of the caller's group, so "/lxc/c1/job" becomes
    // "/job" under the mount point.
    ASSERT_TRUE(group_directory(subtree, "/lxc/c1/job", "a", directory, nullptr));
    EXPECT_EQ(directory, "/sys/fs/cgroup/job/a");
    ASSERT_TRUE(group_directory(subtree, "/lxc/c1", "", directory, nullptr));
    EXPECT_EQ(directory, "/sys/fs/cgroup");
}

TEST(GroupDirectory, RefusesACallerTheMountDoesNotShow)
{
    const Hierarchy subtree{"/sys/fs/cgroup", "/lxc/c1", true};
    // "/lxc/c10" shares the text of the root but not "/lxc/c1/", "/lxc" lies above the root, and
    // the last has ".." parts. Each gives FAILED rather than INVALID_GROUP, since the name itself
    // is fine.
    for (const char* caller : {"/lxc/c10", "/lxc", "/../../other"}) {
        std::string directory;
        g_autoptr(GError) error = nullptr;
        EXPECT_FALSE(group_directory(subtree, caller, "", directory, &error)) << caller;
        EXPECT_TRUE(g_error_matches(error, cgmanager_error_quark(), CGMANAGER_ERROR_FAILED)) << caller;
    }
}

class TasksBelow : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets its own fresh tree, which TearDown removes whole, so the walk sees only
        // the files written here.
        g_autofree char* dir = g_dir_make_tmp("cgroup-tree-XXXXXX", nullptr);
        ASSERT_NE(dir, nullptr);
        root = dir;
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    std::string root;
};

// The job group lists 30 and 4, a lists 17 and 4 again, and deep lists 99. The set keeps one 4,
// and b's empty list adds nothing, which gives 4, 17, 30, 99.
TEST_F(TasksBelow, CollectsEveryGroupBelowOnceEachInOrder)
{
    write_file(root + "/job/tasks", "30\n4\n");
    write_file(root + "/job/a/tasks", "17\n4\n");
    write_file(root + "/job/a/deep/tasks", "99\n");
    write_file(root + "/job/b/tasks", "");
    write_file(root + "/job/b/cgroup.threads", "12\n");  // not a v1 list: ignored
    // A link cannot occur in a cgroup file system; were one there, it must not
    // lead the walk out of the group.
    write_file(root + "/elsewhere/tasks", "666\n");
    // The walk tests entries with lstat, so the link is no directory and 666 stays out.
    std::filesystem::create_directory_symlink(root + "/elsewhere", root + "/job/link");

    std::vector<gint32> tasks;
    ASSERT_TRUE(tasks_below(root + "/job", false, tasks, nullptr));
    EXPECT_EQ(tasks, (std::vector<gint32>{4, 17, 30, 99}));
    // The same vector is used again: assign replaces what it held.
    ASSERT_TRUE(tasks_below(root + "/job/a", false, tasks, nullptr));
    EXPECT_EQ(tasks, (std::vector<gint32>{4, 17, 99}));
}

TEST_F(TasksBelow, ReadsThreadListsInTheUnifiedTree)
{
    // In unified mode only cgroup.threads is read, so cgroup.procs and tasks add nothing and the
    // result is 7, 8, 9.
    write_file(root + "/job/cgroup.threads", "8\n9\n");
    write_file(root + "/job/cgroup.procs", "8\n");
    write_file(root + "/job/tasks", "1\n");
    write_file(root + "/job/a/cgroup.threads", "7\n");
    std::vector<gint32> tasks;
    ASSERT_TRUE(tasks_below(root + "/job", true, tasks, nullptr));
    EXPECT_EQ(tasks, (std::vector<gint32>{7, 8, 9}));
}

TEST_F(TasksBelow, MissingGroupAndUnreadableListAreErrors)
{
    std::vector<gint32> tasks;
    g_autoptr(GError) missing = nullptr;
    EXPECT_FALSE(tasks_below(root + "/nowhere", false, tasks, &missing));
    EXPECT_TRUE(g_error_matches(missing, cgmanager_error_quark(), CGMANAGER_ERROR_NO_SUCH_GROUP));

    // A regular file fails the directory check, so it too is reported as no such group.
    write_file(root + "/file", "1\n");
    g_autoptr(GError) not_a_group = nullptr;
    EXPECT_FALSE(tasks_below(root + "/file", false, tasks, &not_a_group));
    EXPECT_TRUE(g_error_matches(not_a_group, cgmanager_error_quark(), CGMANAGER_ERROR_NO_SUCH_GROUP));

    // A directory without a tasks file fails when its own list is read, which gives FAILED rather
    // than NO_SUCH_GROUP.
    std::filesystem::create_directory(root + "/no-list");
    g_autoptr(GError) no_list = nullptr;
    EXPECT_FALSE(tasks_below(root + "/no-list", false, tasks, &no_list));
    EXPECT_TRUE(g_error_matches(no_list, cgmanager_error_quark(), CGMANAGER_ERROR_FAILED));
}

TEST(NamespaceIds, ReadsTheNSpidLineOnlyOutermostFirst)
{
    // Only a match on "\nNSpid:" counts, so the NStgid and NSpgid lines are passed over. The ids
    // keep their file order, outermost first.
    EXPECT_EQ(namespace_ids("Name:\tsh\nNStgid:\t57\t3\nNSpid:\t58\t4\nNSpgid:\t1\t1\n"),
              (std::vector<gint32>{58, 4}));
    // A last line without a newline is read to the end of the text.
    EXPECT_EQ(namespace_ids("Name:\tsh\nNSpid:\t9"), std::vector<gint32>{9});
    EXPECT_EQ(namespace_ids("Name:\tsh\nPid:\t9\n"), std::vector<gint32>{});
}

}  // namespace
