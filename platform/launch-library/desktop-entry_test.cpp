// Which files count as installed applications, and that no id reaches a file
// outside the applications/ folders of the data directories.

#include <sys/stat.h>

#include <glib.h>

#include <velmor-kestrun/application-info.h>
#include <velmor-kestrun/registry.h>

#include "test-environment.h"

using velmor::kestrun::AppID;
using velmor::kestrun::Application;
using velmor::kestrun::Registry;
using test_env::DataDir;
using test_env::write_entry;
using test_env::write_entry_file;

namespace {

// The Name of the entry an id resolves to, which tells which file won.
std::string resolved_name(const std::string& name)
{
    // Application::create throws for an id that names no installed application, so a test that
    // expects a name fails here rather than reading an empty one.
    return Application::create(AppID::find(name), Registry::getDefault())->info()->name();
}

// Compares each listed application's id, as a string, with name; it finds the ones that
// installed() accepted.
bool listed(const std::string& name)
{
    for (const auto& app : Registry::installedApps())
        if (std::string(app->appId()) == name)
            return true;
    return false;
}

// Neither lookup, creation nor listing accepts name.
void expect_not_an_application(const std::string& name)
{
    EXPECT_TRUE(AppID::find(name).empty());
    // The AppID is built straight from name without going through find, so creation has to reject
    // the name by itself.
    EXPECT_THROW(Application::create(AppID(AppID::Package(), AppID::AppName(name), AppID::Version()),
                                     Registry::getDefault()),
                 std::runtime_error);
    EXPECT_FALSE(listed(name));
}

}  // namespace

using Shadowing = test_env::DataDirsTest;

// data_dirs() puts the user's directory first and then the system directories in order, and the
// first file that decides wins.
TEST_F(Shadowing, UserBeforeSystemAndFirstSystemDirectoryBeforeSecond)
{
    write_entry_file(DataDir::User, "both.desktop", test_env::entry_text("user"));
    write_entry_file(DataDir::System1, "both.desktop", test_env::entry_text("system-1"));
    write_entry_file(DataDir::System1, "systems.desktop", test_env::entry_text("system-1"));
    write_entry_file(DataDir::System2, "systems.desktop", test_env::entry_text("system-2"));
    write_entry_file(DataDir::System2, "last.desktop", test_env::entry_text("system-2"));

    EXPECT_EQ(resolved_name("both"), "user");
    EXPECT_EQ(resolved_name("systems"), "system-1");
    EXPECT_EQ(resolved_name("last"), "system-2");
}

TEST_F(Shadowing, AFileThatIsNoApplicationHidesNothing)
{
    // Without an Exec key the user's file is passed over, so it hides nothing and the System2
    // entry decides.
    write_entry_file(DataDir::User, "app.desktop", "[Desktop Entry]\nName=broken\n");
    write_entry_file(DataDir::System2, "app.desktop", test_env::entry_text("system-2"));

    EXPECT_EQ(resolved_name("app"), "system-2");
}

using Vetting = test_env::DataDirsTest;

TEST_F(Vetting, PassesOverFilesThatAreNoApplications)
{
    // The Exec key sits outside the "Desktop Entry" group, and is_application looks only in that
    // group.
    write_entry_file(DataDir::User, "nogroup.desktop", "[Other Group]\nExec=true\n");
    write_entry_file(DataDir::User, "noexec.desktop", "[Desktop Entry]\nName=x\nType=Application\n");
    write_entry_file(DataDir::User, "empty.desktop", "");
    static const char garbage[] = "\x7f" "ELF\x02\x01\x01\0\0\xff\xfe" "[Desktop Entry]\nExec=\xc3\x28\n";
    write_entry_file(DataDir::System1, "garbage.desktop", std::string(garbage, sizeof garbage - 1));
    // The listing sees a folder here and enters it as a sub-folder, so no id "dir" is ever
    // collected as a file.
    const std::string dir = test_env::data_dir(DataDir::User) + "/applications/dir.desktop";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // The listing does not mark a FIFO as a regular file, so it goes through load() and is turned
    // away there.
    const std::string fifo = test_env::data_dir(DataDir::User) + "/applications/fifo.desktop";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // This is a control: a valid entry in the same folder is still found and listed, so vetting
    // does not reject everything.
    write_entry(DataDir::User, "good");

    for (const char* name : {"nogroup", "noexec", "empty", "garbage", "dir", "fifo"}) {
        SCOPED_TRACE(name);
        expect_not_an_application(name);
    }
    EXPECT_EQ(std::string(AppID::find("good")), "good");
    EXPECT_TRUE(listed("good"));
}

TEST_F(Vetting, PassesOverUnreadableFiles)
{
    // Root reads files whatever their mode bits, so a mode of 000 would prove nothing.
    if (!test_env::permissions_are_enforced())
        GTEST_SKIP() << "chmod 000 does not stop reads for this user (root): nothing to test";
    const std::string path = write_entry(DataDir::User, "locked");
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    expect_not_an_application("locked");
}

using Containment = test_env::DataDirsTest;

TEST_F(Containment, IdsThatCouldLeaveTheApplicationsFolderAreNoApplications)
{
    // Valid entries where each hostile id would land if it were joined into a path.
    write_entry_file(DataDir::User, "../secret.desktop", test_env::entry_text("secret"));
    // With the sub-folder "a", the id "a-b" is valid, but "a/b" must not reach the same file,
    // because is_safe_name rejects '/'.
    const std::string sub = test_env::data_dir(DataDir::User) + "/applications/a";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    write_entry_file(DataDir::User, "a/b.desktop", test_env::entry_text("b"));
    write_entry_file(DataDir::User, ".hidden.desktop", test_env::entry_text("hidden"));
    write_entry(DataDir::User, "x");
    ASSERT_FALSE(AppID::find("x").empty());

    // "x.desktop\0" is 10 bytes with a trailing NUL, and is_safe_name counts '\0' as a control
    // character. 5000 bytes is past the 247-byte limit.
    const std::vector<std::string> hostile = {
        "../secret", "a/b", "/etc/passwd", ".hidden", ".", "..", "",
        "x\n", std::string("x\x01"), std::string("x.desktop\0", 10), std::string("x\x7f"),
        std::string(5000, 'a'),
    };
    for (const std::string& name : hostile) {
        SCOPED_TRACE(testing::PrintToString(name.substr(0, 20)));
        expect_not_an_application(name);
    }
    // Discovery with ".." as the package finds nothing, even though "../secret.desktop" holds a
    // valid entry.
    EXPECT_TRUE(AppID::discover("..", "secret", AppID::VersionWildcard::Highest).empty());
}

TEST_F(Containment, LongestPossibleNameIsStillFound)
{
    // 247 bytes plus ".desktop" fill one 255-byte file name.
    const std::string longest(247, 'l');
    write_entry(DataDir::System1, longest);
    EXPECT_EQ(std::string(AppID::find(longest)), longest);
    EXPECT_TRUE(listed(longest));
}

// data_dirs() keeps only absolute paths, so both the empty entry and "relative" are dropped before
// any lookup.
TEST_F(Containment, EmptyAndRelativeDataDirectoriesAreNotSearched)
{
    // XDG_DATA_DIRS ends in "::relative"; the tests run in the root, so both
    // entries would resolve to these folders.
    const std::string root = test_env::root();
    ASSERT_EQ(g_mkdir_with_parents((root + "/applications").c_str(), 0755), 0);
    ASSERT_EQ(g_mkdir_with_parents((root + "/relative/applications").c_str(), 0755), 0);
    const std::string here = test_env::entry_text("here");
    ASSERT_TRUE(g_file_set_contents((root + "/applications/here.desktop").c_str(), here.c_str(), -1, nullptr));
    ASSERT_TRUE(g_file_set_contents((root + "/relative/applications/here.desktop").c_str(), here.c_str(), -1, nullptr));

    // Both copies of here.desktop are valid entries, so a miss shows that neither folder was
    // searched.
    expect_not_an_application("here");
}
