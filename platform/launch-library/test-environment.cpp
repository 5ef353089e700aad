/*
 * Gives the tests a scratch root under /tmp, points the XDG directories and HOME into it, runs
 * every Google Test, then removes the tree. main sets g_root before any test runs, and every path
 * helper builds on it. DataDirsTest::SetUp empties the three data directories before each test, so
 * entries written with write_entry never leak into the next test.
 */
#include "test-environment.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <fstream>

namespace test_env {

namespace {

std::string g_root;

int remove_one(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

void remove_tree(const std::string& path)
{
    // FTW_DEPTH visits a directory's contents before the directory itself, so remove() finds it
    // empty. FTW_PHYS removes a symbolic link itself, not its target.
    nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

std::string join(const std::string& dir, const std::string& name)
{
    return dir + "/" + name;
}

}  // namespace

std::string root()
{
    return g_root;
}

std::string data_dir(DataDir dir)
{
    switch (dir) {
    case DataDir::User:
        return join(g_root, "data-home");
    case DataDir::System1:
        return join(g_root, "system-1");
    case DataDir::System2:
        return join(g_root, "system-2");
    }
    // Reached only for a value outside the enum.
    return {};
}

std::string entry_text(const std::string& name, const std::string& extra)
{
    // extra follows the Exec line directly. For example, entry_text("a", "") gives the four lines
    // "[Desktop Entry]", "Type=Application", "Name=a" and "Exec=true".
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=true\n" + extra;
}

std::string write_entry_file(DataDir dir, const std::string& file, const std::string& contents)
{
    const std::string apps = join(data_dir(dir), "applications");
    g_mkdir_with_parents(apps.c_str(), 0755);
    const std::string path = join(apps, file);
    // Written in place, not through a temporary name, which would not fit
    // beside the longest entry name.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    out.close();
    // A failed close also sets failbit, so the stream is checked only after closing.
    if (!out)
        ADD_FAILURE() << "cannot write " << path;
    return path;
}

std::string write_entry(DataDir dir, const std::string& name, const std::string& extra)
{
    return write_entry_file(dir, name + ".desktop", entry_text(name, extra));
}

bool permissions_are_enforced()
{
    const std::string probe = join(g_root, "probe");
    g_file_set_contents(probe.c_str(), "x", 1, nullptr);
    // The probe has mode 0. If the open still succeeds, as it does for root, permission-denied
    // cases cannot be tested.
    chmod(probe.c_str(), 0);
    const int fd = open(probe.c_str(), O_RDONLY);
    if (fd >= 0)
        close(fd);
    remove(probe.c_str());
    return fd < 0;
}

void DataDirsTest::SetUp()
{
    for (const DataDir dir : {DataDir::User, DataDir::System1, DataDir::System2}) {
        remove_tree(data_dir(dir));
        // mkdir also clears the umask-independent state left by an earlier test's chmod.
        mkdir(data_dir(dir).c_str(), 0755);
    }
    // What the empty and the relative XDG_DATA_DIRS entries would point at.
    remove_tree(join(g_root, "applications"));
    remove_tree(join(g_root, "relative"));
}

}  // namespace test_env

int main(int argc, char** argv)
{
    // mkdtemp fills in the XXXXXX in place, so root then names the created directory.
    char root[] = "/tmp/launch-library-test-XXXXXX";
    if (mkdtemp(root) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    test_env::g_root = root;
    const std::string r = root;
    for (const char* dir : {"config", "runtime", "home"})
        mkdir((r + "/" + dir).c_str(), 0700);

    setenv("XDG_DATA_HOME", (r + "/data-home").c_str(), 1);
    // Two system directories to test their order, then an empty and a relative
    // entry, which must not be searched: both would resolve inside the root,
    // the current directory while the tests run.
    setenv("XDG_DATA_DIRS", (r + "/system-1:" + r + "/system-2::relative").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (r + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (r + "/runtime").c_str(), 1);
    setenv("HOME", (r + "/home").c_str(), 1);
    // LC_ALL is fixed and LANGUAGE unset so localized lookups do not depend on the caller's
    // locale.
    setenv("LC_ALL", "C.UTF-8", 1);
    unsetenv("LANGUAGE");
    if (chdir(root) != 0) {
        perror("chdir");
        return 1;
    }

    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();

    // The tree is removed only once the process has left it.
    if (chdir("/") == 0)
        test_env::remove_tree(r);
    return result;
}
