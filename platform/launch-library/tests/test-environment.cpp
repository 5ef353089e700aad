/*
 * Builds a throwaway environment for the launch library's tests and the helpers the tests use
 * inside it. main makes a temporary root, points the XDG directories, HOME and the working
 * directory into it, optionally starts a private session bus, and then runs the tests. The writing
 * helpers put desktop entries, helper files and examples into the three data directories, and
 * record_files lists the record directory. The process helpers parse /proc, and RunningTest's
 * teardown uses them to kill whatever the tests left below this process. Called with
 * --launch-helper, the binary instead acts as the helper process that launch_helper_command
 * builds.
 */
#include "test-environment.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>

#include <velmor-kestrun/helper.h>

#include "private-bus.h"

namespace test_env {

namespace {

// Set once by main before any test runs; every path helper joins onto it, so before that they
// yield paths under "/", such as "/data-home".
std::string g_root;
// The process group of the tests' bus daemon, which outlives every test.
pid_t g_bus_group = 0;

int remove_one(const char* path, const struct stat*, int, struct FTW*)
{
    // A nonzero result from remove() stops the walk, so one undeletable entry leaves the rest in
    // place.
    return remove(path);
}

void remove_tree(const std::string& path)
{
    // FTW_DEPTH visits a directory's contents before the directory itself, so remove() meets each
    // directory once it is empty. FTW_PHYS removes symlinks themselves instead of following them.
    // A missing path makes nftw fail without removing anything.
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
    // The fallback after the switch is reached only for a value outside the three enumerators.
    switch (dir) {
        case DataDir::User:
            return join(g_root, "data-home");
        case DataDir::System1:
            return join(g_root, "system-1");
        case DataDir::System2:
            return join(g_root, "system-2");
    }
    return {};
}

std::string entry_text(const std::string& name, const std::string& extra)
{
    // The extra text is appended verbatim after the Exec line, so it can add keys or further
    // groups. For example, name "a" with extra "Terminal=false\n" yields a five-line entry.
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
    // Checking the stream after close also catches a failed flush. The failure is reported, but
    // the path is still returned.
    if (!out)
        ADD_FAILURE() << "cannot write " << path;
    return path;
}

std::string write_entry(DataDir dir, const std::string& name, const std::string& extra)
{
    return write_entry_file(dir, name + ".desktop", entry_text(name, extra));
}

std::string write_helper(DataDir dir, const std::string& type, const std::string& contents)
{
    const std::string helpers = join(data_dir(dir), "velmor-kestrun/helpers");
    g_mkdir_with_parents(helpers.c_str(), 0755);
    const std::string path = join(helpers, type + ".helper");
    if (!g_file_set_contents(path.c_str(), contents.c_str(), -1, nullptr))
        ADD_FAILURE() << "cannot write " << path;
    return path;
}

void install_example(DataDir dir, const std::string& relative_path)
{
    g_autofree gchar* contents = nullptr;
    const std::string source = join(KESTRUN_EXAMPLES_DIR, relative_path);
    if (!g_file_get_contents(source.c_str(), &contents, nullptr, nullptr)) {
        ADD_FAILURE() << "cannot read " << source;
        return;
    }
    const std::string target = join(data_dir(dir), relative_path);
    g_autofree gchar* parent = g_path_get_dirname(target.c_str());
    g_mkdir_with_parents(parent, 0755);
    if (!g_file_set_contents(target.c_str(), contents, -1, nullptr))
        ADD_FAILURE() << "cannot write " << target;
}

std::string records_dir()
{
    return join(g_root, "runtime/velmor-kestrun");
}

std::vector<std::string> record_files()
{
    std::vector<std::string> names;
    g_autoptr(GDir) dir = g_dir_open(records_dir().c_str(), 0, nullptr);
    // A missing records directory gives a null dir, so the loop ends at once and the list is
    // empty. Sorting keeps comparisons independent of directory order.
    while (const gchar* name = dir ? g_dir_read_name(dir) : nullptr)
        names.emplace_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<Proc> proc(pid_t pid)
{
    g_autofree gchar* path = g_strdup_printf("/proc/%d/stat", pid);
    g_autofree gchar* line = nullptr;
    if (!g_file_get_contents(path, &line, nullptr, nullptr))
        return std::nullopt;
    // The command name in parentheses may itself contain spaces or ')', so parsing starts after
    // the last ')'.
    const char* after_name = strrchr(line, ')');
    Proc process;
    process.pid = pid;
    // A process that has vanished, or a line with fewer than all five fields, yields nullopt.
    if (after_name == nullptr
        || sscanf(after_name + 1,
                  " %c %d %d %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                  &process.state, &process.ppid, &process.pgrp, &process.session, &process.start_time)
               != 5)
        return std::nullopt;
    return process;
}

bool alive(pid_t pid)
{
    const std::optional<Proc> process = proc(pid);
    // 'Z' (zombie) and 'X' (dead) have already exited and only await reaping.
    return process && process->state != 'Z' && process->state != 'X';
}

namespace {

std::vector<Proc> all_procs()
{
    std::vector<Proc> found;
    g_autoptr(GDir) dir = g_dir_open("/proc", 0, nullptr);
    while (const gchar* name = dir ? g_dir_read_name(dir) : nullptr) {
        // Only numeric entries are processes; any that exit between listing and reading are
        // dropped by proc().
        if (g_ascii_isdigit(name[0]))
            if (std::optional<Proc> process = proc(atoi(name)))
                found.push_back(*process);
    }
    return found;
}

}  // namespace

// Direct children only, not deeper descendants, sorted by pid.
std::vector<pid_t> live_children(pid_t pid)
{
    std::vector<pid_t> children;
    for (const Proc& process : all_procs())
        if (process.ppid == pid && alive(process.pid))
            children.push_back(process.pid);
    std::sort(children.begin(), children.end());
    return children;
}

std::vector<pid_t> live_in_session(pid_t session)
{
    std::vector<pid_t> members;
    for (const Proc& process : all_procs())
        if (process.session == session && alive(process.pid))
            members.push_back(process.pid);
    std::sort(members.begin(), members.end());
    return members;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    // The loop dispatches every pending event of the default main context between checks, so
    // asynchronous callbacks can make done() true, then sleeps 5 ms. At the deadline done() is
    // checked once more, so a condition met during the last sleep still counts. A 200 ms timeout
    // allows about 40 rounds.
    const gint64 deadline = g_get_monotonic_time() + timeout.count() * 1000;
    while (!done()) {
        if (g_get_monotonic_time() >= deadline)
            return done();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(5 * 1000);
    }
    return true;
}

std::string error_of(const std::function<void()>& operation)
{
    // Only std::runtime_error and its subclasses are caught; other exceptions propagate to the
    // test.
    try {
        operation();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(no exception)";
}

// Root bypasses file mode checks, so opening a mode-0 file succeeds for root. This returns true
// only when the open is refused.
bool permissions_are_enforced()
{
    const std::string probe = join(g_root, "probe");
    g_file_set_contents(probe.c_str(), "x", 1, nullptr);
    chmod(probe.c_str(), 0);
    const int fd = open(probe.c_str(), O_RDONLY);
    if (fd >= 0)
        close(fd);
    remove(probe.c_str());
    return fd < 0;
}

void DataDirsTest::SetUp()
{
    // Every test starts with the three data directories present and empty.
    for (const DataDir dir : {DataDir::User, DataDir::System1, DataDir::System2}) {
        remove_tree(data_dir(dir));
        mkdir(data_dir(dir).c_str(), 0755);
    }
    // What the empty and the relative XDG_DATA_DIRS entries would point at.
    remove_tree(join(g_root, "applications"));
    remove_tree(join(g_root, "relative"));
}

void RunningTest::SetUp()
{
    DataDirsTest::SetUp();
    // Clearing the records keeps one test's records out of the next test's record_files().
    remove_tree(records_dir());
}

void RunningTest::TearDown()
{
    // This process reaps every orphan below it, so whatever the library
    // started is a descendant: everything below us but the bus goes.
    const pid_t self = getpid();
    // The kill-and-reap pass repeats for up to 5 seconds, because killed processes linger as
    // zombies and their orphans are reparented here.
    const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    for (;;) {
        const std::vector<Proc> table = all_procs();
        std::map<pid_t, pid_t> parent;
        for (const Proc& process : table)
            parent[process.pid] = process.ppid;
        const auto descends_from_self = [&parent, self](pid_t pid) {
            // Walks the parent chain upward, stopping at pid 1, at a pid missing from the table
            // (which maps to 0), or after 64 steps.
            for (int depth = 0; pid > 1 && depth < 64; ++depth) {
                pid = parent.count(pid) ? parent[pid] : 0;
                if (pid == self)
                    return true;
            }
            return false;
        };
        bool any_left = false;
        for (const Proc& process : table) {
            // The bus daemon's group is spared, as is anything not below this process.
            if (process.pgrp == g_bus_group || !descends_from_self(process.pid))
                continue;
            any_left = true;
            // Zombies that are our own children are reaped here. A zombie deeper down waits for
            // its parent, which is killed and then reaped in a later round, after which the zombie
            // is reparented to us.
            if (process.state == 'Z' && process.ppid == self)
                waitpid(process.pid, nullptr, WNOHANG);
            else if (process.state != 'Z')
                kill(process.pid, SIGKILL);
        }
        if (!any_left)
            return;
        if (g_get_monotonic_time() >= deadline) {
            ADD_FAILURE() << "processes started by the test outlived it";
            return;
        }
        g_usleep(5 * 1000);
    }
}

std::string launch_helper_command(const std::string& type, const std::string& app)
{
    g_autofree gchar* self = g_file_read_link("/proc/self/exe", nullptr);
    // Runs this same test binary, whose main handles --launch-helper. If the link cannot be read,
    // the command starts with an empty program name.
    return std::string(self != nullptr ? self : "") + " --launch-helper " + type + " " + app;
}

}  // namespace test_env

int main(int argc, char** argv)
{
    // A process of a test's own, in the test's environment: a start in a
    // process that has no session connection yet (see launch_helper_command).
    if (argc == 4 && strcmp(argv[1], "--launch-helper") == 0) {
        using velmor::kestrun::Helper;
        // It never outlives its test, whatever it waits for.
        alarm(10);
        Helper::create(Helper::Type(argv[2]), velmor::kestrun::AppID::find(argv[3]), nullptr)->launch({});
        return 0;
    }
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char root[] = "/tmp/launch-library-test-XXXXXX";
    if (mkdtemp(root) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    test_env::g_root = root;
    const std::string r = root;
    // The runtime directory must be private, so mode 0700. The data directories are made later, by
    // each DataDirsTest::SetUp.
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
    // Fixing the locale and removing LANGUAGE and DISPLAY keeps the run independent of the
    // caller's session.
    setenv("LC_ALL", "C.UTF-8", 1);
    unsetenv("LANGUAGE");
    unsetenv("DISPLAY");
    if (chdir(root) != 0) {
        perror("chdir");
        return 1;
    }
    // Orphans of the programs the library starts become our children, not
    // init's, so the tests can end and reap them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    // LAUNCH_LIBRARY_TESTS_WITHOUT_BUS: the run that checks what works with no
    // session bus at all.
    std::unique_ptr<PrivateBus> bus;
    if (getenv("LAUNCH_LIBRARY_TESTS_WITHOUT_BUS") != nullptr) {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    } else {
        bus = std::make_unique<PrivateBus>();
        // An empty address means the daemon did not come up, and no test runs.
        if (bus->address().empty()) {
            fprintf(stderr, "no private session bus\n");
            return 1;
        }
        // Recorded so that RunningTest::TearDown leaves the daemon alone.
        test_env::g_bus_group = bus->process_group();
        setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    }

    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();

    // The shared connection ends the process when its bus goes away, so it is
    // closed first.
    if (bus) {
        g_autoptr(GDBusConnection) connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (connection != nullptr)
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
        bus.reset();
    }

    // The root is the working directory, so the process leaves it first; if chdir fails, the root
    // is left in place. The tests' result is returned either way.
    if (chdir("/") == 0)
        test_env::remove_tree(r);
    return result;
}
