// The desktop file lookup, called in-process on real files in private XDG
// directories. GLib reads those directories once per process, so main sets
// them before anything else and each test cleans up what it wrote.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <glib.h>

#include "desktop-file-lookup.h"
#include "harness.h"

namespace {

// Temporary directory made in main that holds the user and both system data directories; files
// placed directly in it lie outside every searched folder.
std::string root;
std::string user_dir;
std::vector<std::string> system_dirs;
// Every GLib log message of the run, cleared before each test; tests compare the whole vector, so
// any unexpected log line also fails them.
std::vector<std::string> messages;

// Lines read "WARNING: " or "OTHER: " followed by the domain, with no separator, and then the
// message; the expected lines carry no domain text.
void capture_cb(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer)
{
    const char* kind = (level & G_LOG_LEVEL_WARNING) ? "WARNING" : "OTHER";
    messages.push_back(std::string(kind) + ": " + (domain ? domain : "") + message);
}

void write_entry(const std::string& dir, const std::string& name, const std::string& contents)
{
    write_file(dir + "/applications/" + name, contents);
}

// Smallest entry that passes vetting: the failed-vetting test shows that a missing 'Desktop Entry'
// group or a missing Exec key each brings a warning.
const char* const usable = "[Desktop Entry]\nName=Usable\nExec=true\n";

class DesktopFileLookup : public ::testing::Test {
protected:
    void SetUp() override { messages.clear(); }
    void TearDown() override
    {
        // GLib keeps the directories it read at start, so tests cannot get fresh ones; emptying
        // the applications folders keeps one test's entries out of the next test's lookups.
        for (const auto& dir : std::vector<std::string>{user_dir, system_dirs[0], system_dirs[1]})
            std::filesystem::remove_all(dir + "/applications");
        std::filesystem::remove_all(root + "/escape.desktop");
    }

    // Looks appid up and keeps what was found.
    std::string lookup(const char* appid, gchar** path)
    {
        g_autoptr(GKeyFile) keyfile = keyfile_for_appid(appid, path);
        if (!keyfile)
            return "<none>";
        g_autofree gchar* name = g_key_file_get_string(keyfile, "Desktop Entry", "Name", nullptr);
        return name ? name : "<no name>";
    }
};

TEST_F(DesktopFileLookup, UserDirectoryComesFirstAndPathPointsIntoIt)
{
    // The system entry is written first, so the user entry wins by search order and not by being
    // newer.
    write_entry(system_dirs[0], "app.desktop", "[Desktop Entry]\nName=System\nExec=true\n");
    write_entry(user_dir, "app.desktop", "[Desktop Entry]\nName=User\nExec=true\n");
    g_autofree gchar* path = nullptr;
    EXPECT_EQ(lookup("app", &path), "User");
    EXPECT_STREQ(path, (user_dir + "/applications/app.desktop").c_str());
    EXPECT_EQ(messages, std::vector<std::string>{});
}

TEST_F(DesktopFileLookup, SystemDirectoriesAreSearchedInOrder)
{
    write_entry(system_dirs[1], "app.desktop", "[Desktop Entry]\nName=Second\nExec=true\n");
    g_autofree gchar* path = nullptr;
    EXPECT_EQ(lookup("app", &path), "Second");
    EXPECT_STREQ(path, (system_dirs[1] + "/applications/app.desktop").c_str());

    write_entry(system_dirs[0], "app.desktop", "[Desktop Entry]\nName=First\nExec=true\n");
    // A null path location is accepted here.
    EXPECT_EQ(lookup("app", nullptr), "First");
}

TEST_F(DesktopFileLookup, FailedVettingWarnsWithTheBareFileNameAndSearchGoesOn)
{
    // Each of the first two entries fails in its own way; the warnings arrive in search order and
    // name only the file, not its directory.
    write_entry(user_dir, "app.desktop", "[Desktop Entry]\nName=No Exec\n");
    write_entry(system_dirs[0], "app.desktop", "[Other]\nExec=true\n");
    write_entry(system_dirs[1], "app.desktop", "[Desktop Entry]\nName=Last\nExec=true\n");
    g_autofree gchar* path = nullptr;
    EXPECT_EQ(lookup("app", &path), "Last");
    EXPECT_STREQ(path, (system_dirs[1] + "/applications/app.desktop").c_str());
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "WARNING: Desktop file 'app.desktop' is missing the 'Exec' key",
                            "WARNING: Desktop file 'app.desktop' is missing the 'Desktop Entry' group",
                        }));
}

TEST_F(DesktopFileLookup, MissingAndUnparsableFilesArePassedOverInSilence)
{
    // The explicit length of 14 keeps the embedded NUL bytes, where the plain C-string constructor
    // would stop at the first one.
    write_entry(user_dir, "app.desktop",
                std::string("\x7f"
                            "ELF\0\0binary[[[",
                            14));
    write_entry(system_dirs[0], "app.desktop", "no group at all\n=\n");
    // A directory with the entry's name is passed over like a missing file.
    std::filesystem::create_directories(system_dirs[1] + "/applications/app.desktop");
    g_autofree gchar* path = nullptr;
    EXPECT_EQ(lookup("app", &path), "<none>");
    EXPECT_EQ(path, nullptr);
    EXPECT_EQ(lookup("nothing-anywhere", nullptr), "<none>");
    EXPECT_EQ(messages, std::vector<std::string>{});
}

TEST_F(DesktopFileLookup, PathLocationIsFilledOnlyWhenEmpty)
{
    write_entry(user_dir, "app.desktop", usable);
    // The location already holds a string, so the lookup must leave both the pointer and its text
    // alone; the test frees it itself.
    gchar* taken = g_strdup("caller's own");
    gchar* const before = taken;
    EXPECT_EQ(lookup("app", &taken), "Usable");
    EXPECT_EQ(taken, before);
    EXPECT_STREQ(taken, "caller's own");
    g_free(taken);
}

TEST_F(DesktopFileLookup, IdsWithASlashFindNothingOutsideTheApplicationsFolders)
{
    // From user_dir/applications, "../escape" reaches user_dir/escape.desktop and "../../escape"
    // reaches this file.
    write_file(root + "/escape.desktop", usable);  // beside the user's data directory
    write_file(user_dir + "/escape.desktop", usable);
    write_entry(user_dir, "sub/inner.desktop", usable);
    for (const char* id : {"../escape", "../../escape", "sub/inner"})
        EXPECT_EQ(lookup(id, nullptr), "<none>") << id;
    // TearDown removes only the applications folders and root/escape.desktop, so this file goes
    // here.
    std::filesystem::remove(user_dir + "/escape.desktop");
    EXPECT_EQ(messages, std::vector<std::string>{});
}

TEST_F(DesktopFileLookup, OnlyRegularFilesAreReadAndLinksToThemFollowed)
{
    // Opening a FIFO to read waits for a writer: one in the user's directory,
    // a link to it in the first system directory, a link to a usable entry
    // in a folder below in the second.
    const std::string fifo = user_dir + "/applications/app.desktop";
    std::filesystem::create_directories(user_dir + "/applications");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directories(system_dirs[0] + "/applications");
    std::filesystem::create_symlink(fifo, system_dirs[0] + "/applications/app.desktop");
    write_entry(system_dirs[1], "kept/elsewhere.desktop", usable);
    // The relative target resolves against the link's folder, to
    // system_dirs[1]/applications/kept/elsewhere.desktop; the reported path is still the link's
    // own.
    std::filesystem::create_symlink("kept/elsewhere.desktop", system_dirs[1] + "/applications/app.desktop");

    g_autofree gchar* path = nullptr;
    // Run on another thread so that an open waiting on the FIFO cannot hang the test thread.
    std::future<std::string> found = std::async(std::launch::async, [&] { return lookup("app", &path); });
    if (found.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
        ADD_FAILURE() << "the lookup waits on the FIFO";
        // A writer that comes and goes ends each wait.
        while (found.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            // With O_NONBLOCK this open fails instead of waiting when no reader is there; while
            // the lookup waits to read, the open lets that wait return, and the close gives the
            // lookup end of file.
            const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                close(writer);
        }
    }
    EXPECT_EQ(found.get(), "Usable");
    EXPECT_STREQ(path, (system_dirs[1] + "/applications/app.desktop").c_str());
    EXPECT_EQ(messages, std::vector<std::string>{});
}

// A sparse file of 256 MiB costs nothing to make and would cost every lookup
// its size; a file of exactly 1 MiB is still read.
TEST_F(DesktopFileLookup, FilesOverOneMebibyteArePassedOverWithAWarning)
{
    const std::string huge = user_dir + "/applications/app.desktop";
    write_entry(user_dir, "app.desktop", usable);
    // Extending to 268435456 bytes leaves the usable text at the start, so only the size keeps
    // this file from being chosen.
    ASSERT_EQ(truncate(huge.c_str(), 256 << 20), 0);
    std::string largest = std::string(usable) + "#";
    // Usable is 38 bytes, plus "#" makes 39; 1048536 x's and the newline bring the total to
    // exactly 1048576, all of it a comment line.
    largest += std::string((1 << 20) - largest.size() - 1, 'x') + "\n";
    write_entry(system_dirs[0], "app.desktop", largest);

    const auto began = std::chrono::steady_clock::now();
    // Both entries are named Usable; with the user file skipped, the name comes from the 1 MiB
    // file in system_dirs[0].
    EXPECT_EQ(lookup("app", nullptr), "Usable");
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
    EXPECT_EQ(messages,
              std::vector<std::string>{"WARNING: '" + huge + "' is larger than 1 MiB; it is not read"});
}

TEST_F(DesktopFileLookup, VerifyRefusesANullKeyFileSilently)
{
    EXPECT_FALSE(verify_keyfile(nullptr, "x.desktop"));
    g_autoptr(GKeyFile) keyfile = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(keyfile, usable, -1, G_KEY_FILE_NONE, nullptr));
    EXPECT_TRUE(verify_keyfile(keyfile, "x.desktop"));
    EXPECT_EQ(messages, std::vector<std::string>{});
}

}  // namespace

int main(int argc, char** argv)
{
    g_autofree char* dir = g_dir_make_tmp("kestrun-lookup-XXXXXX", nullptr);
    root = dir;
    user_dir = root + "/user";
    system_dirs = {root + "/system-1", root + "/system-2"};
    g_setenv("XDG_DATA_HOME", user_dir.c_str(), TRUE);
    // The colon-separated order sets the order in which the system directories are searched, first
    // before second.
    g_setenv("XDG_DATA_DIRS", (system_dirs[0] + ":" + system_dirs[1]).c_str(), TRUE);
    // Log messages from domains without a handler of their own come to capture_cb.
    g_log_set_default_handler(capture_cb, nullptr);

    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // The whole tree goes after every test has run, and the tests' status is returned whatever the
    // removal does.
    std::filesystem::remove_all(root);
    return status;
}
