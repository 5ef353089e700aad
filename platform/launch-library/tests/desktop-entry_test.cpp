// Which files count as installed applications, and that no id reaches a file
// outside the applications/ folders of the data directories.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <glib.h>

#include <velmor-kestrun/application-info.h>
#include <velmor-kestrun/helper.h>
#include <velmor-kestrun/registry.h>
#include <velmor-kestrun/velmor-kestrun.h>

#include "regular-file.h"
#include "test-environment.h"

using test_env::DataDir;
using test_env::write_entry;
using test_env::write_entry_file;
using velmor::kestrun::AppID;
using velmor::kestrun::Application;
using velmor::kestrun::Helper;
using velmor::kestrun::Registry;

namespace {

// The Name of the entry an id resolves to, which tells which file won.
std::string resolved_name(const std::string& name)
{
    // create throws when find gives an empty id, so a name that resolves to no file fails the
    // calling test.
    return Application::create(AppID::find(name), Registry::getDefault())->info()->name();
}

bool listed(const std::string& name)
{
    // Compares the string form of each listed id; plain names print as the bare name.
    for (const auto& app : Registry::installedApps())
        if (std::string(app->appId()) == name)
            return true;
    return false;
}

// Neither lookup, creation nor listing accepts name.
void expect_not_an_application(const std::string& name)
{
    // All three must refuse the name: find, create with the name as a plain application name, and
    // the installed list.
    EXPECT_TRUE(AppID::find(name).empty());
    EXPECT_THROW(Application::create(AppID(AppID::Package(), AppID::AppName(name), AppID::Version()),
                                     Registry::getDefault()),
                 std::runtime_error);
    EXPECT_FALSE(listed(name));
}

}  // namespace

using Shadowing = test_env::DataDirsTest;

TEST_F(Shadowing, UserBeforeSystemAndFirstSystemDirectoryBeforeSecond)
{
    write_entry_file(DataDir::User, "both.desktop", test_env::entry_text("user"));
    write_entry_file(DataDir::System1, "both.desktop", test_env::entry_text("system-1"));
    write_entry_file(DataDir::System1, "systems.desktop", test_env::entry_text("system-1"));
    write_entry_file(DataDir::System2, "systems.desktop", test_env::entry_text("system-2"));
    write_entry_file(DataDir::System2, "last.desktop", test_env::entry_text("system-2"));

    // User beats System1; with no user file, System1 beats System2; a file only in System2 is
    // still found.
    EXPECT_EQ(resolved_name("both"), "user");
    EXPECT_EQ(resolved_name("systems"), "system-1");
    EXPECT_EQ(resolved_name("last"), "system-2");
}

TEST_F(Shadowing, AFileThatIsNoApplicationHidesNothing)
{
    write_entry_file(DataDir::User, "app.desktop", "[Desktop Entry]\nName=broken\n");
    write_entry_file(DataDir::System2, "app.desktop", test_env::entry_text("system-2"));

    // The user file has no Exec, so the lookup passes it over and goes on to System2 instead of
    // stopping at the first file of that name.
    EXPECT_EQ(resolved_name("app"), "system-2");
}

TEST_F(Shadowing, SubFolderEntriesAreFoundByTheirDashedIds)
{
    // A file in a sub-folder gets an id that joins the folder path and the file name with '-':
    // kits/paint/brush.desktop gives kits-paint-brush.
    const std::string system1 = test_env::data_dir(DataDir::System1) + "/applications/";
    ASSERT_EQ(g_mkdir_with_parents((system1 + "screensavers").c_str(), 0755), 0);
    ASSERT_EQ(g_mkdir_with_parents((system1 + "kits/paint").c_str(), 0755), 0);
    write_entry_file(DataDir::System1, "screensavers/xlock.desktop", test_env::entry_text("xlock"));
    write_entry_file(DataDir::System1, "kits/paint/brush.desktop", test_env::entry_text("brush"));
    write_entry_file(DataDir::System1, "screensavers/shadowed.desktop", test_env::entry_text("system-1"));
    // This top-level user file has the same id as screensavers/shadowed.desktop in System1, and
    // the user file wins.
    write_entry_file(DataDir::User, "screensavers-shadowed.desktop", test_env::entry_text("user"));
    // A user's sub-folder entry shadows a system top-level one the same way.
    const std::string user = test_env::data_dir(DataDir::User) + "/applications/";
    ASSERT_EQ(g_mkdir_with_parents((user + "tools").c_str(), 0755), 0);
    write_entry_file(DataDir::User, "tools/saw.desktop", test_env::entry_text("user"));
    write_entry(DataDir::System2, "tools-saw");

    EXPECT_EQ(resolved_name("screensavers-xlock"), "xlock");
    EXPECT_EQ(resolved_name("kits-paint-brush"), "brush");
    EXPECT_EQ(resolved_name("screensavers-shadowed"), "user");
    EXPECT_EQ(resolved_name("tools-saw"), "user");
    for (const char* id : {"screensavers-xlock", "kits-paint-brush", "screensavers-shadowed", "tools-saw"})
        EXPECT_TRUE(listed(id)) << id;
    // Four ids in all: the two tools-saw files count once, and so do the two screensavers-shadowed
    // files.
    EXPECT_EQ(Registry::installedApps().size(), 4u);
    // A bare file name, a folder name and an id with an empty part before or after a '-' name no
    // entry.
    for (const char* name : {"xlock", "screensavers", "kits-paint", "-xlock", "screensavers-"}) {
        SCOPED_TRACE(name);
        expect_not_an_application(name);
    }
}

// Lookup and listing agree: a sub-folder that is a link is entered by neither.
TEST_F(Shadowing, TopLevelFileBeforeSubFolderAndLinkedFoldersNotEntered)
{
    const std::string apps = test_env::data_dir(DataDir::User) + "/applications/";
    ASSERT_EQ(g_mkdir_with_parents((apps + "kit").c_str(), 0755), 0);
    write_entry_file(DataDir::User, "kit/saw.desktop", test_env::entry_text("in-folder"));
    write_entry_file(DataDir::User, "kit-saw.desktop", test_env::entry_text("top-level"));
    // linked is a symbolic link to kit; if it were entered, its saw.desktop would give the id
    // linked-saw.
    ASSERT_EQ(symlink((apps + "kit").c_str(), (apps + "linked").c_str()), 0);

    EXPECT_EQ(resolved_name("kit-saw"), "top-level");
    expect_not_an_application("linked-saw");
    // Only kit-saw is installed: it counts once despite its two files, and nothing comes through
    // the link.
    EXPECT_EQ(Registry::installedApps().size(), 1u);
}

// Files of one id in one data directory: the listing decides each id by the
// file lookup finds first there (the folder's own file, then sub-folders by
// their first '-'), whatever order the folder lists them in.
TEST_F(Shadowing, FilesOfOneIdInOneDirectoryDecideInLookupOrder)
{
    const std::string apps = test_env::data_dir(DataDir::User) + "/applications/";
    // Pairs of folders give the same ids: a/b and a-b both hold files for a-b-x, and g/h-v and
    // g-h/v both give g-h-v.
    for (const char* folder : {"a/b", "a-b", "c/d", "g", "g-h"})
        ASSERT_EQ(g_mkdir_with_parents((apps + folder).c_str(), 0755), 0);
    const std::string hidden = "[Desktop Entry]\nHidden=true\n";
    write_entry_file(DataDir::User, "a/b-x.desktop", hidden);
    write_entry_file(DataDir::User, "a/b/x.desktop", test_env::entry_text("a/b/x"));
    write_entry_file(DataDir::User, "a-b/x.desktop", test_env::entry_text("a-b/x"));
    write_entry_file(DataDir::User, "a/b/y.desktop", "[Desktop Entry]\nName=broken\n");
    write_entry_file(DataDir::User, "a-b/y.desktop", test_env::entry_text("a-b/y"));
    write_entry_file(DataDir::User, "c-d-z.desktop", hidden);
    write_entry_file(DataDir::User, "c/d/z.desktop", test_env::entry_text("c/d/z"));
    write_entry_file(DataDir::User, "g/h-v.desktop", test_env::entry_text("g/h-v"));
    write_entry_file(DataDir::User, "g-h/v.desktop", hidden);

    std::vector<std::string> ids;
    for (const auto& app : Registry::installedApps())
        ids.push_back(app->appId());
    // Trace: for a-b-x, a/b-x.desktop is found first and is hidden, which deletes the id. For
    // a-b-y, a/b/y.desktop is not an application, so a-b/y.desktop is used. c-d-z.desktop at the
    // top level is hidden and deletes c-d-z. For g-h-v, g/h-v.desktop is reached before the hidden
    // g-h/v. The expected list is in name order.
    EXPECT_THAT(ids, testing::ElementsAre("a-b-y", "g-h-v"));
    EXPECT_EQ(resolved_name("a-b-y"), "a-b/y");
    EXPECT_EQ(resolved_name("g-h-v"), "g/h-v");
    for (const char* name : {"a-b-x", "c-d-z"}) {
        SCOPED_TRACE(name);
        expect_not_an_application(name);
    }
}

TEST_F(Shadowing, HiddenDeletesTheEntryAndEveryOneBelowIt)
{
    // The user's file needs nothing but Hidden=true to delete the system entry.
    write_entry_file(DataDir::User, "deleted.desktop", "[Desktop Entry]\nHidden=true\n");
    // The user file has no Exec, yet its Hidden=true still deletes the System1 entry. A file
    // without Exec and without Hidden is passed over instead.
    write_entry(DataDir::System1, "deleted");
    // Hidden=true also removes the entry that carries it.
    write_entry(DataDir::System2, "hidden-here", "Hidden=true\n");
    // Hidden=false leaves the entry installed.
    write_entry(DataDir::System1, "shown", "Hidden=false\n");

    for (const char* name : {"deleted", "hidden-here"}) {
        SCOPED_TRACE(name);
        expect_not_an_application(name);
    }
    EXPECT_TRUE(listed("shown"));
}

using Vetting = test_env::DataDirsTest;

TEST_F(Vetting, OnlyEntriesOfApplicationsThatCanRunAreInstalled)
{
    // A Type other than Application, and a TryExec naming a program that cannot be found either by
    // name or at an absolute path, each keep the entry from being installed.
    write_entry_file(DataDir::User, "link.desktop", "[Desktop Entry]\nType=Link\nExec=true\nURL=http://x/\n");
    write_entry_file(DataDir::User, "folder.desktop", "[Desktop Entry]\nType=Directory\nExec=true\n");
    write_entry_file(DataDir::User, "service.desktop", "[Desktop Entry]\nType=Service\nExec=true\n");
    write_entry(DataDir::User, "tryexec-missing", "TryExec=no-such-program-anywhere\n");
    write_entry(DataDir::User, "tryexec-absent-path", "TryExec=/nonexistent/program\n");
    write_entry(DataDir::User, "tryexec-found", "TryExec=true\n");
    // An empty TryExec does not exclude the entry.
    write_entry(DataDir::User, "tryexec-empty", "TryExec=\n");
    write_entry(DataDir::User, "nodisplay", "NoDisplay=true\n");
    // An entry with no Type key counts as an application.
    write_entry_file(DataDir::User, "untyped.desktop", "[Desktop Entry]\nName=untyped\nExec=true\n");
    // A file of another Type hides nothing further down.
    write_entry_file(DataDir::User, "linked-app.desktop", "[Desktop Entry]\nType=Link\nExec=true\n");
    write_entry_file(DataDir::System1, "linked-app.desktop", test_env::entry_text("system-1"));

    for (const char* name : {"link", "folder", "service", "tryexec-missing", "tryexec-absent-path"}) {
        SCOPED_TRACE(name);
        expect_not_an_application(name);
    }
    // Hidden from menus is not absent.
    for (const char* name : {"tryexec-found", "tryexec-empty", "nodisplay", "untyped"})
        EXPECT_EQ(resolved_name(name), name);
    // The user's Type=Link file is passed over, so the System1 entry of that id is the one
    // resolved and listed.
    EXPECT_EQ(resolved_name("linked-app"), "system-1");
    std::vector<std::string> ids;
    for (const auto& app : Registry::installedApps())
        ids.push_back(app->appId());
    EXPECT_THAT(ids,
                testing::ElementsAre("linked-app", "nodisplay", "tryexec-empty", "tryexec-found", "untyped"));
}

TEST_F(Vetting, PassesOverFilesThatAreNoApplications)
{
    // Files in the wrong group, without Exec, empty, with bytes that are not a valid entry, plus a
    // directory and a FIFO, each named like an entry.
    write_entry_file(DataDir::User, "nogroup.desktop", "[Other Group]\nExec=true\n");
    write_entry_file(DataDir::User, "noexec.desktop", "[Desktop Entry]\nName=x\nType=Application\n");
    write_entry_file(DataDir::User, "empty.desktop", "");
    static const char garbage[] =
        "\x7f"
        "ELF\x02\x01\x01\0\0\xff\xfe"
        "[Desktop Entry]\nExec=\xc3\x28\n";
    write_entry_file(DataDir::System1, "garbage.desktop", std::string(garbage, sizeof garbage - 1));
    const std::string dir = test_env::data_dir(DataDir::User) + "/applications/dir.desktop";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string fifo = test_env::data_dir(DataDir::User) + "/applications/fifo.desktop";
    // The FIFO has no writer. An ordinary open for reading would wait for one, so a lookup that
    // opened it would hang the test instead of failing.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    write_entry(DataDir::User, "good");

    for (const char* name : {"nogroup", "noexec", "empty", "garbage", "dir", "fifo"}) {
        SCOPED_TRACE(name);
        expect_not_an_application(name);
    }
    // A valid entry beside all of these is still found and listed, so none of the bad files stops
    // the scan.
    EXPECT_EQ(std::string(AppID::find("good")), "good");
    EXPECT_TRUE(listed("good"));
}

TEST_F(Vetting, ANameTurnedIntoAFifoAfterItWasLookedAtIsNotRead)
{
    const std::string path = write_entry(DataDir::User, "swapped");
    // The RegularFile is taken while the path is still a regular file; the name is then swapped
    // for a FIFO before contents() runs.
    std::optional<velmor::kestrun::RegularFile> file = velmor::kestrun::RegularFile::at(path);
    ASSERT_TRUE(file);
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    // Should the open wait for a writer, one comes after 1.5 s.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int tick = 0; !done && tick < 100; tick++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // The writer opens only from tick 75, that is after 75 × 20 ms = 1.5 s. A non-blocking
            // open for writing fails while no reader has the FIFO open, so it succeeds only if
            // contents() is waiting inside an open.
            const int fd = tick < 75 ? -1 : open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                close(fd);
                return;
            }
        }
    });
    const auto began = std::chrono::steady_clock::now();
    // contents() must give nullopt for the FIFO and return within 1 s, well before the writer
    // could free a waiting open.
    EXPECT_EQ(file->contents(), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
    // Setting done ends the writer's loop early, so join does not wait out the remaining ticks.
    done = true;
    writer.join();
}

TEST_F(Vetting, PassesOverUnreadableFiles)
{
    if (!test_env::permissions_are_enforced())
        GTEST_SKIP() << "chmod 000 does not stop reads for this user (root): nothing to test";
    const std::string path = write_entry(DataDir::User, "locked");
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    // An entry this process cannot read is passed over like any other file that is not an
    // application.
    expect_not_an_application("locked");
}

using Containment = test_env::DataDirsTest;

TEST_F(Containment, IdsThatCouldLeaveTheApplicationsFolderAreNoApplications)
{
    // Valid entries where each hostile id would land if it were joined into a path.
    write_entry_file(DataDir::User, "../secret.desktop", test_env::entry_text("secret"));
    const std::string sub = test_env::data_dir(DataDir::User) + "/applications/a";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    write_entry_file(DataDir::User, "a/b.desktop", test_env::entry_text("b"));
    write_entry_file(DataDir::User, ".hidden.desktop", test_env::entry_text("hidden"));
    write_entry(DataDir::User, "x");
    // x is a real entry, so the variants of x below are refused because of the id itself, not for
    // lack of a file.
    ASSERT_FALSE(AppID::find("x").empty());

    // Names with path separators, dot names, an empty name, control bytes, an embedded NUL
    // followed by .desktop, and a name longer than any file name.
    const std::vector<std::string> hostile = {
        "../secret",
        "a/b",
        "/etc/passwd",
        ".hidden",
        ".",
        "..",
        "",
        "x\n",
        std::string("x\x01"),
        std::string("x.desktop\0", 10),
        std::string("x\x7f"),
        std::string(5000, 'a'),
    };
    for (const std::string& name : hostile) {
        // Only the first 20 characters go into the trace, which keeps the 5000-byte name out of
        // the output.
        SCOPED_TRACE(testing::PrintToString(name.substr(0, 20)));
        expect_not_an_application(name);
    }
    // discover with '..' as the package must not reach secret.desktop either.
    EXPECT_TRUE(AppID::discover("..", "secret", AppID::VersionWildcard::Highest).empty());
}

TEST_F(Containment, FilesWithHostileNamesAreNeverApplications)
{
    const std::vector<std::string> hostile = {"x\x7f", "x\x01", "x\n", "x\xff", "caf\xe9"};
    // Each would leave a file behind if it were ever started.
    for (const std::string& name : hostile) {
        // Each name gets an entry and a helper whose Exec would create a file named started in the
        // current directory, the test root, if it were ever run.
        write_entry_file(DataDir::User, name + ".desktop", "[Desktop Entry]\nExec=touch started\n");
        test_env::write_helper(DataDir::User, name, "[Helper]\nExec=touch started\n");
    }
    // A sub-folder whose name is no id part gives no ids either.
    const std::string bad_folder = test_env::data_dir(DataDir::System1) + "/applications/\xfe";
    ASSERT_EQ(g_mkdir_with_parents(bad_folder.c_str(), 0755), 0);
    // A sub-folder whose name cannot be an id part; its y.desktop must give no id.
    write_entry_file(DataDir::System1, "\xfe/y.desktop", test_env::entry_text("y"));
    write_entry(DataDir::System1, "good");

    for (const std::string& name : hostile) {
        SCOPED_TRACE(testing::PrintToString(name));
        expect_not_an_application(name);
        // Starting the name through the C entry point fails as well.
        EXPECT_FALSE(velmor_kestrun_start_application(name.c_str(), nullptr));
        // A helper type with any of these names is refused, even though good is a valid
        // application.
        EXPECT_THROW(Helper::create(Helper::Type(name), AppID::find("good"), nullptr), std::runtime_error);
    }
    expect_not_an_application("\xfe-y");
    // Only good is installed.
    EXPECT_EQ(Registry::installedApps().size(), 1u);
    EXPECT_FALSE(g_file_test((test_env::root() + "/started").c_str(), G_FILE_TEST_EXISTS));
    // Nothing was started: no started file exists in the root, and no record file other than lock
    // was written.
    EXPECT_TRUE(test_env::record_files().empty()
                || test_env::record_files() == std::vector<std::string>{"lock"});
}

TEST_F(Containment, LongestPossibleNameIsStillFound)
{
    // 247 bytes plus ".desktop" fill one 255-byte file name.
    const std::string longest(247, 'l');
    write_entry(DataDir::System1, longest);
    // Both find and the installed list accept the 255-byte file name.
    EXPECT_EQ(std::string(AppID::find(longest)), longest);
    EXPECT_TRUE(listed(longest));
}

TEST_F(Containment, EmptyAndRelativeDataDirectoriesAreNotSearched)
{
    // XDG_DATA_DIRS ends in "::relative"; the tests run in the root, so both
    // entries would resolve to these folders.
    const std::string root = test_env::root();
    // applications/ directly under the root is where the empty XDG_DATA_DIRS entry would point;
    // relative/applications is where the relative entry would point.
    ASSERT_EQ(g_mkdir_with_parents((root + "/applications").c_str(), 0755), 0);
    ASSERT_EQ(g_mkdir_with_parents((root + "/relative/applications").c_str(), 0755), 0);
    const std::string here = test_env::entry_text("here");
    ASSERT_TRUE(
        g_file_set_contents((root + "/applications/here.desktop").c_str(), here.c_str(), -1, nullptr));
    ASSERT_TRUE(g_file_set_contents((root + "/relative/applications/here.desktop").c_str(), here.c_str(), -1,
                                    nullptr));

    // here.desktop is valid in both folders, yet the id is not installed.
    expect_not_an_application("here");
}
