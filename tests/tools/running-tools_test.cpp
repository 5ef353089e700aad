// The tools end to end on our own launch library: real processes started from
// the sample entries, on a private session bus, in private XDG directories.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include "harness.h"
#include "private-bus.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Field `index` (1-based, as proc(5) counts) of /proc/<pid>/stat; -1 when the
// process is gone.
long stat_field(pid_t pid, int index)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(file, text))
        return -1;
    // The command may hold blanks and parentheses: fields start after the last ')'.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= index && rest >> field; i++)
        if (i == index)
            return field.size() == 1 && !isdigit(field[0]) ? field[0] : std::stol(field);
    return -1;
}

// Alive and not a zombie.
bool is_running(pid_t pid)
{
    const long state = stat_field(pid, 3);
    return state != -1 && state != 'Z';
}

std::vector<pid_t> pids_of(const std::string& lines)
{
    std::vector<pid_t> pids;
    std::istringstream stream(lines);
    for (pid_t pid; stream >> pid;)
        pids.push_back(pid);
    return pids;
}

class RunningTools : public ToolTest {
protected:
    void SetUp() override
    {
        // Orphans of the programs under test come to us, so they can be reaped.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        ToolTest::SetUp();
        env["XDG_DATA_DIRS"] = KESTRUN_EXAMPLES_DIR;
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        env["G_MESSAGES_DEBUG"] = "all";
    }

    void TearDown() override
    {
        // Every instance is a session of its own, led by the pid its record is
        // named after: end whatever a failed test left running.
        const std::string records = env["XDG_RUNTIME_DIR"] + "/velmor-kestrun";
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(records, ignored)) {
            const pid_t session = std::atoi(entry.path().filename().c_str());
            for (const auto& proc : std::filesystem::directory_iterator("/proc", ignored)) {
                const pid_t pid = std::atoi(proc.path().filename().c_str());
                if (pid > 0 && session > 0 && stat_field(pid, 6) == session)
                    kill(pid, SIGKILL);
            }
        }
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        ToolTest::TearDown();
    }

    // Waits until none of pids runs, reaping what has ended; false after the deadline.
    bool all_end(const std::vector<pid_t>& pids)
    {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            bool any = false;
            for (const pid_t pid : pids)
                any = any || is_running(pid);
            if (!any)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    RunResult start(const std::string& appid)
    {
        env["APP_ID"] = appid;
        const auto began = std::chrono::steady_clock::now();
        const RunResult r = run("app-start");
        took = std::chrono::steady_clock::now() - began;
        env.erase("APP_ID");
        return r;
    }

    PrivateBus bus;
    std::chrono::steady_clock::duration took{};
};

TEST_F(RunningTools, StartListPidsAndStopARealSample)
{
    RunResult r = start("forking-shell");
    EXPECT_EQ(own_log_lines(r.out).back(), "DEBUG: Application Started: forking-shell");
    EXPECT_EQ(own_log_lines(r.err), Lines{});
    EXPECT_EQ(r.status, 0);
    EXPECT_LT(took, time_bound(900ms)) << "app-start waited for its timer, not for the report";

    r = run("app-list", {});
    EXPECT_EQ(r.out, "forking-shell\n");
    EXPECT_EQ(r.status, 0);

    r = run("app-pid", {"forking-shell"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<pid_t> primary = pids_of(r.out);
    ASSERT_EQ(primary.size(), 1u);
    EXPECT_TRUE(is_running(primary[0]));
    EXPECT_EQ(stat_field(primary[0], 6), primary[0]) << "the primary process leads the instance's session";

    // The shell and the two sleepers it forked, the shell first.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    std::vector<pid_t> pids;
    do {
        r = run("app-pids", {"forking-shell"});
        pids = pids_of(r.out);
    } while (pids.size() < 3 && std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(pids.size(), 3u) << r.out;
    EXPECT_EQ(pids[0], primary[0]);
    for (size_t i = 1; i < pids.size(); i++)
        EXPECT_EQ(stat_field(pids[i], 4), primary[0]) << "pid " << pids[i] << " is not the shell's child";

    r = run("app-stop", {"forking-shell"});
    expect_run(r, "", "", 0);
    EXPECT_TRUE(all_end(pids));

    r = run("app-list", {});
    EXPECT_EQ(r.out, "");
    r = run("app-pid", {"forking-shell"});
    expect_run(r, "", "", 1);
}

TEST_F(RunningTools, MembersAwayFromTheLeadersTreeAreStillListedAndStopped)
{
    // A daemon's double fork: the middle process ends, and its child, still in
    // the instance's session, is handed to a reaper above the instance. And a
    // process that forks, then leaves for a session of its own: its child
    // stays in the instance's.
    write_file(data_home + "/applications/daemon.desktop",
               "[Desktop Entry]\nType=Application\nName=Daemon\nExec=sh -c '(sleep 600 &); "
               "(sleep 600 & exec setsid sleep 600) & exec sleep 600'\n");
    ASSERT_EQ(start("daemon").status, 0);
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    std::vector<pid_t> pids;
    const auto settled = [&pids] {
        return pids.size() == 3 && stat_field(pids[1], 4) != pids[0] && stat_field(pids[2], 4) != pids[0];
    };
    do
        pids = pids_of(run("app-pids", {"daemon"}).out);
    while (!settled() && std::chrono::steady_clock::now() < deadline);
    ASSERT_TRUE(settled()) << testing::PrintToString(pids);
    std::vector<pid_t> parents;
    for (size_t i = 1; i < pids.size(); i++) {
        EXPECT_EQ(stat_field(pids[i], 6), pids[0]);
        parents.push_back(stat_field(pids[i], 4));
    }
    // One was handed to this process, the reaper above the instance; the
    // other's parent leads a session of its own.
    const pid_t left = parents[0] == getpid() ? parents[1] : parents[0];
    EXPECT_EQ(parents[0] == getpid() ? parents[0] : parents[1], getpid());
    EXPECT_EQ(stat_field(left, 6), left);

    expect_run(run("app-stop", {"daemon"}), "", "", 0);
    EXPECT_TRUE(all_end(pids));
    kill(left, SIGKILL);
}

TEST_F(RunningTools, AStartThatFailsAtOnceIsRefused)
{
    const RunResult r = start("missing-program");
    EXPECT_EQ(log_lines(r.err), (Lines{"velmor-kestrun-WARNING: Cannot start 'missing-program' from '"
                                           + std::string(KESTRUN_EXAMPLES_DIR)
                                           + "/applications/missing-program.desktop': the program its "
                                             "Exec (or TryExec) line names is not installed",
                                       "CRITICAL: main: assertion 'velmor_kestrun_start_application("
                                       "global_appid, (const gchar * const *)uris)' failed"}));
    EXPECT_EQ(r.status, 255);
    EXPECT_LT(took, time_bound(900ms));
}

TEST_F(RunningTools, HelpersStartListAndStopByType)
{
    for (const std::string app : {"long-sleep", "clock"})
        for (int i = 0; i < 2; i++) {
            const RunResult r = run("helper-start", {"sleeper", app});
            // The library's bus connection may log under GIO's domain.
            EXPECT_EQ(own_log_lines(r.out + r.err), Lines{});
            EXPECT_EQ(r.status, 0);
        }
    RunResult r = run("helper-start", {"lone-sleeper", "clock"});
    EXPECT_EQ(r.status, 0) << r.err;

    r = run("helper-list", {"sleeper"});
    EXPECT_EQ(r.out, "clock\nlong-sleep\n");
    r = run("helper-list", {"lone-sleeper"});
    EXPECT_EQ(r.out, "clock\n");

    r = run("helper-start", {"no-such-type", "clock"});
    EXPECT_EQ(r.err.rfind("Unable to find helper for 'clock' type 'no-such-type': ", 0), 0u) << r.err;
    EXPECT_EQ(r.status, 1);

    // The multiple-instance helpers are stopped one by one, the single one as a whole.
    env["HELPER_TYPE"] = "sleeper";
    r = run("helper-type-stop");
    EXPECT_EQ(own_log_lines(r.err), Lines{});
    EXPECT_EQ(r.status, 0);
    const Lines stops = own_log_lines(r.out);
    ASSERT_EQ(stops.size(), 4u) << r.out;
    for (size_t i = 0; i < stops.size(); i++)
        EXPECT_EQ(stops[i].rfind(i < 2 ? "DEBUG: Stopping clock (" : "DEBUG: Stopping long-sleep (", 0), 0u)
            << stops[i];

    env["HELPER_TYPE"] = "lone-sleeper";
    r = run("helper-type-stop");
    EXPECT_EQ(own_log_lines(r.err), Lines{});
    EXPECT_EQ(own_log_lines(r.out), Lines{"DEBUG: Stopping clock"});
    EXPECT_EQ(r.status, 0);

    // Both types end on their own time after the SIGTERM: wait for both.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    RunResult lone;
    do {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        r = run("helper-list", {"sleeper"});
        lone = run("helper-list", {"lone-sleeper"});
    } while ((!r.out.empty() || !lone.out.empty()) && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lone.out, "");
}

// A relative XDG_RUNTIME_DIR would name another folder from each current
// directory; it counts as unset, so the records lie in the cache directory.
TEST_F(RunningTools, ARelativeRuntimeDirectoryIsUnset)
{
    const std::string cwd = std::filesystem::current_path();
    std::filesystem::create_directories(root + "/a/run");
    std::filesystem::create_directories(root + "/b/run");
    env["XDG_RUNTIME_DIR"] = "run";
    ASSERT_EQ(chdir((root + "/a").c_str()), 0);
    RunResult r = start("long-sleep");
    EXPECT_EQ(own_log_lines(r.out).back(), "DEBUG: Application Started: long-sleep");
    ASSERT_EQ(chdir((root + "/b").c_str()), 0);
    const std::vector<pid_t> pids = pids_of(run("app-pids", {"long-sleep"}).out);
    EXPECT_EQ(pids.size(), 1u);
    expect_run(run("app-stop", {"long-sleep"}), "", "", 0);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    EXPECT_TRUE(all_end(pids));
    EXPECT_TRUE(std::filesystem::is_empty(root + "/a/run"));
    EXPECT_TRUE(std::filesystem::exists(root + "/home/.cache/velmor-kestrun/lock"));
}

void new_session(gpointer)
{
    setsid();
}

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr const char* kAsNobody = "--reuid=nobody --regid=nogroup --clear-groups";

// A record as the library writes it, of pid started at start_time, for an
// application or (with type) for its helper of that type; its path.
std::string write_record(const std::string& records, pid_t pid, long start_time, const std::string& type = "")
{
    const std::string id = std::to_string(pid) + "-" + std::to_string(start_time);
    const std::string path = records + "/" + id + ".record";
    write_file(path, "[Instance]\nAppID=long-sleep\nInstanceID=" + id + "\nPrimaryPid=" + std::to_string(pid)
                         + "\nStartTime=" + std::to_string(start_time) + "\nHasURLs=false\nToken=" + kToken
                         + "\n" + (type.empty() ? "" : "HelperType=" + type + "\nMultipleInstances=true\n"));
    return path;
}

// SIGTERM waits while a process is paused: a stop lets it run again to end.
TEST_F(RunningTools, APausedInstanceIsStoppedToo)
{
    start("long-sleep");
    const std::vector<pid_t> pids = pids_of(run("app-pids", {"long-sleep"}).out);
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_EQ(kill(pids[0], SIGSTOP), 0);
    expect_run(run("app-stop", {"long-sleep"}), "", "", 0);
    EXPECT_TRUE(all_end(pids));
}

TEST_F(RunningTools, NoRecordClaimsAStrangerThatTookThePidOfItsEndedPrimary)
{
    const std::string records = env["XDG_RUNTIME_DIR"] + "/velmor-kestrun";
    const long earlier = stat_field(getpid(), 22);
    env["HELPER_TYPE"] = "sleeper";
    const std::vector<std::string> tools[] = {{"app-list"},
                                              {"app-pids", "long-sleep"},
                                              {"app-stop", "long-sleep"},
                                              {"helper-list", "sleeper"},
                                              {"helper-type-stop"}};
    for (const std::vector<std::string>& command : tools) {
        // What a daemon that forks twice leaves: a session whose leader has
        // gone, its id a pid that an instance's primary had before.
        const gchar* argv[] = {"sh", "-c", "sleep 600 >/dev/null 2>&1 & echo $$ $!", nullptr};
        g_autofree gchar* out = nullptr;
        ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                                 new_session, nullptr, &out, nullptr, nullptr, nullptr));
        const std::vector<pid_t> session_and_stranger = pids_of(out);
        ASSERT_EQ(session_and_stranger.size(), 2u);
        write_record(records, session_and_stranger[0], earlier);
        write_record(records, session_and_stranger[0], earlier + 1, "sleeper");

        const RunResult r = run(command[0], {command.begin() + 1, command.end()});
        expect_run(filtered(r, own_log_lines), "", "", 0, command[0]);
        EXPECT_TRUE(is_running(session_and_stranger[1])) << command[0];
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(records))
            left.push_back(entry.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{"lock"}) << command[0];
        kill(session_and_stranger[1], SIGKILL);
    }
}

// The same with real pids: in a pid namespace of its own, the pid of an
// application's and of a helper's primary, killed, goes to a stranger's session.
TEST_F(RunningTools, InAPidNamespaceARecycledPrimaryPidIsNeitherListedNorStopped)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root may steer pids in a pid namespace of its own";
    const RunResult probe =
        run_program({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "true"}, env, 5s);
    if (probe.status != 0)
        GTEST_SKIP() << "unshare --pid --fork --mount-proc refused: " << probe.err;
    env["WORK"] = root;
    env["BIN"] = std::string(KESTRUN_BUILD_DIR) + "/bin";
    // It runs below the namespace's init, which reaps what was killed.
    write_file(root + "/script.sh", R"sh(set -eu
cd "$WORK"
# steal PID FILE: the next process, pid PID, makes a session of its own and
# leaves a sleeper in it, as a daemon that forks twice does.
steal() {
    echo $(($1 - 1)) > /proc/sys/kernel/ns_last_pid
    setsid sh -c 'sleep 600 > /dev/null 2>&1 & echo $!' > "$2"
}
APP_ID=long-sleep "$BIN/app-start" 2> /dev/null
"$BIN/helper-start" sleeper long-sleep
app=$("$BIN/app-pid" long-sleep)
helper=$(cd "$XDG_RUNTIME_DIR/velmor-kestrun" && ls -- *.record | sed 's/-.*//' | grep -vx "$app")
kill -9 "$app" "$helper"
while [ -e "/proc/$app" ] || [ -e "/proc/$helper" ]; do sleep 0.01; done
steal "$app" app.stranger
steal "$helper" helper.stranger
echo "$app $helper" > primaries
for who in app helper; do cut -d' ' -f6 "/proc/$(cat $who.stranger)/stat" >> sessions; done
"$BIN/app-pids" long-sleep > app-pids.out 2>&1
"$BIN/app-stop" long-sleep > app-stop.out 2>&1
HELPER_TYPE=sleeper "$BIN/helper-type-stop" > helper-type-stop.out 2>&1
sleep 0.2
for who in app helper; do (cut -d' ' -f3 "/proc/$(cat $who.stranger)/stat" || echo gone) >> states; done
ls "$XDG_RUNTIME_DIR/velmor-kestrun" > records.left
)sh");
    const RunResult r = run_program({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c",
                                     "/bin/sh \"$0\"", root + "/script.sh"},
                                    env, 20s);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<pid_t> primaries = pids_of(read_file(root + "/primaries"));
    ASSERT_EQ(pids_of(read_file(root + "/sessions")), primaries) << "the pids could not be steered";

    EXPECT_EQ(read_file(root + "/app-pids.out"), "");
    EXPECT_EQ(read_file(root + "/app-stop.out"), "");
    EXPECT_EQ(own_log_lines(read_file(root + "/helper-type-stop.out")), Lines{});
    EXPECT_EQ(read_file(root + "/states"), "S\nS\n");
    EXPECT_EQ(read_file(root + "/records.left"), "lock\n");
}

TEST_F(RunningTools, AProcessTheCallerMayNotSignalFailsTheStop)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can put a process of its own in another user's instance";
    // nobody's instance, whose shell forked a sleeper of root's before it
    // became nobody's, as a setuid program of the application would be.
    const std::string roots_file = root + "/roots-sleeper";
    const std::string script =
        "sleep 600 & echo $! > " + roots_file + "; exec setpriv " + kAsNobody + " sleep 600";
    const gchar* argv[] = {"sh", "-c", script.c_str(), nullptr};
    g_auto(GStrv) envp = g_environ_setenv(g_get_environ(), "VELMOR_KESTRUN_INSTANCE_TOKEN", kToken, TRUE);
    GPid primary = 0;
    ASSERT_TRUE(g_spawn_async(nullptr, const_cast<gchar**>(argv), envp, G_SPAWN_SEARCH_PATH, new_session,
                              nullptr, &primary, nullptr));
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    struct stat owner {};
    while ((stat(("/proc/" + std::to_string(primary)).c_str(), &owner) != 0 || owner.st_uid == 0
            || read_file(roots_file).empty())
           && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(owner.st_uid, 65534u);
    const pid_t roots = std::atoi(read_file(roots_file).c_str());

    // Records of nobody's own, where the tools run as nobody look.
    const std::string runtime = root + "/nobody-runtime";
    const std::string records = runtime + "/velmor-kestrun";
    const std::string record = write_record(records, primary, stat_field(primary, 22));
    ASSERT_EQ(chmod(root.c_str(), 0711), 0);
    for (const std::string& path : {runtime, records, record})
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0) << path;
    env["XDG_RUNTIME_DIR"] = runtime;
    std::vector<std::string> argv_as_nobody;
    g_auto(GStrv) words = g_strsplit(("/usr/bin/setpriv " + std::string(kAsNobody)).c_str(), " ", -1);
    argv_as_nobody.assign(words, words + g_strv_length(words));
    argv_as_nobody.push_back(std::string(KESTRUN_BUILD_DIR) + "/bin/app-stop");
    argv_as_nobody.push_back("long-sleep");

    const RunResult r = run_program(argv_as_nobody, env);
    expect_run(r, "",
               "Unable to find application for 'long-sleep': Cannot stop process " + std::to_string(roots)
                   + ": Operation not permitted\n",
               1);
    EXPECT_TRUE(all_end({primary}));
    EXPECT_TRUE(is_running(roots));
}

TEST_F(RunningTools, ARecordsDirectoryNotOursAloneAndAHeldLockAreClearErrors)
{
    // Someone else's process, planted as an instance of ours where anyone may write.
    const gchar* argv[] = {"sleep", "600", nullptr};
    GPid stranger = 0;
    ASSERT_TRUE(g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, new_session,
                              nullptr, &stranger, nullptr));
    const std::string records = env["XDG_RUNTIME_DIR"] + "/velmor-kestrun";
    const std::string id = std::to_string(stranger) + "-" + std::to_string(stat_field(stranger, 22));
    write_file(records + "/" + id + ".record",
               "[Instance]\nAppID=long-sleep\nInstanceID=" + id + "\nPrimaryPid=" + std::to_string(stranger)
                   + "\nStartTime=" + id.substr(id.find('-') + 1) + "\nHasURLs=false\n");
    ASSERT_EQ(chmod(records.c_str(), 0777), 0);

    RunResult r = run("app-stop", {"long-sleep"});
    expect_run(r, "",
               "Unable to find application for 'long-sleep': The instance records directory '" + records
                   + "' may be written by other users; it is not used\n",
               1);
    EXPECT_TRUE(is_running(stranger));

    // A lock that someone holds is waited for a few seconds, not for ever.
    ASSERT_EQ(chmod(records.c_str(), 0700), 0);
    const int lock = open((records + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    const auto began = std::chrono::steady_clock::now();
    r = run("app-list");
    const auto waited = std::chrono::steady_clock::now() - began;
    close(lock);
    expect_run(r, "",
               std::string(KESTRUN_BUILD_DIR) + "/bin/app-list: unexpected error: The instance records lock '"
                   + records + "/lock' is still held by another process after 3 seconds\n",
               1);
    EXPECT_GT(waited, 2500ms);
    EXPECT_LT(waited, 8s);

    // Another user's folder, without being root: in a user namespace of its
    // own, where the caller is root, a folder of a user the namespace does
    // not map belongs to the overflow uid. Root here makes such a user.
    std::string foreign = "/usr";
    if (geteuid() == 0) {
        foreign = root + "/foreign";
        ASSERT_EQ(mkdir(foreign.c_str(), 0755), 0);
        ASSERT_EQ(chown(foreign.c_str(), 4242, 4242), 0);
    }
    r = run_program({"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "/bin/sh", "-c",
                     "mount --bind \"$0\" \"$1\" && exec \"$2\"", foreign, records,
                     std::string(KESTRUN_BUILD_DIR) + "/bin/app-list"},
                    env);
    if (r.err.rfind("unshare: ", 0) == 0 || r.err.rfind("mount: ", 0) == 0)
        GTEST_SKIP() << "no user and mount namespace to be had: " << r.err;
    expect_run(
        r, "",
        std::string(KESTRUN_BUILD_DIR) + "/bin/app-list: unexpected error: The instance records directory '"
            + records + "' belongs to another user (uid "
            + std::to_string(std::stoi(read_file("/proc/sys/kernel/overflowuid"))) + "); it is not used\n",
        1);
}

TEST_F(RunningTools, InstalledSamplesAndARealDebianEntryAreListed)
{
    RunResult r = run("app-list-installed", {});
    EXPECT_EQ(
        r.out,
        "clock\nforking-shell\nlong-sleep\nmissing-program\norg.velmor.sketch_sketch_2.1\nquick-exit\n");
    EXPECT_EQ(r.status, 0);

    r = run("appid-discover", {"org.velmor.sketch"});
    EXPECT_EQ(r.out, "org.velmor.sketch_sketch_2.1\n");

    // Any usable entry the machine's packages installed.
    std::string debian_entry;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/share/applications", ignored)) {
        g_autoptr(GKeyFile) keyfile = g_key_file_new();
        const std::string name = entry.path().filename();
        if (entry.path().extension() == ".desktop" && name.find('_') == std::string::npos
            && g_key_file_load_from_file(keyfile, entry.path().c_str(), G_KEY_FILE_NONE, nullptr)
            && g_key_file_has_key(keyfile, "Desktop Entry", "Exec", nullptr)) {
            debian_entry = name.substr(0, name.size() - 8);
            break;
        }
    }
    if (debian_entry.empty())
        GTEST_SKIP() << "no desktop entry with an Exec key in /usr/share/applications";
    env["XDG_DATA_DIRS"] = std::string(KESTRUN_EXAMPLES_DIR) + ":/usr/share";
    r = run("app-list-installed", {});
    EXPECT_NE(r.out.find("\n" + debian_entry + "\n"), std::string::npos) << debian_entry << " not in\n"
                                                                         << r.out;
    EXPECT_NE(r.out.find("long-sleep\n"), std::string::npos);
}

// A sparse file costs nothing to make; read whole, 256 MiB would cost every
// listing seconds and its size in memory.
TEST_F(RunningTools, EntriesAndHelperTypesOverOneMebibyteArePassedOverWithOneWarning)
{
    const std::string entry = data_home + "/applications/huge.desktop";
    const std::string helper = data_home + "/velmor-kestrun/helpers/huge.helper";
    write_file(entry, "[Desktop Entry]\nExec=true\n");
    write_file(helper, "[Helper]\nExec=true\n");
    for (const std::string& path : {entry, helper})
        ASSERT_EQ(truncate(path.c_str(), 256 << 20), 0);
    const auto too_large = [](const std::string& path) {
        return "velmor-kestrun-WARNING: '" + path + "' is larger than 1 MiB; it is not read";
    };

    const auto began = std::chrono::steady_clock::now();
    RunResult r = run("app-list-installed");
    EXPECT_LT(std::chrono::steady_clock::now() - began, time_bound(1s));
    EXPECT_EQ(
        r.out,
        "clock\nforking-shell\nlong-sleep\nmissing-program\norg.velmor.sketch_sketch_2.1\nquick-exit\n");
    EXPECT_EQ(log_lines(r.err), Lines{too_large(entry)});
    EXPECT_EQ(r.status, 0);

    r = run("helper-start", {"huge", "clock"});
    EXPECT_EQ(log_lines(r.err),
              (Lines{too_large(helper),
                     "Unable to find helper for 'clock' type 'huge': Unknown helper type 'huge'"}));
    EXPECT_EQ(r.status, 1);
}

// Long runs over many entries, records or helpers: the CTest label "load".
class RunningToolsLoad : public RunningTools {
protected:
    // Runs program, recording how long it took in `took`.
    RunResult timed(const std::string& program, const std::vector<std::string>& args = {})
    {
        const auto began = std::chrono::steady_clock::now();
        RunResult r = run(program, args, 60s);
        took = std::chrono::steady_clock::now() - began;
        return r;
    }
};

TEST_F(RunningToolsLoad, AppListInstalledListsFiveThousandEntriesInOrderInLittleMemory)
{
    env["XDG_DATA_DIRS"] = system_data;
    // Entries as large as a desktop's, with a name and comment in 30 languages:
    // a listing that kept every one parsed would need far more than the limit.
    std::string translations;
    for (int language = 0; language < 30; language++)
        translations += "Name[l" + std::to_string(language) + "]=A translated name\nComment[l"
                        + std::to_string(language) + "]=A translated comment of some length\n";
    std::string expected;
    for (int i = 0; i < 5000; i++) {
        g_autofree gchar* id = g_strdup_printf("load-app-%04d", i);
        install_user_entry(id, std::string("[Desktop Entry]\nType=Application\nName=") + id
                                   + "\nExec=sleep 600\n" + translations);
        expected += std::string(id) + "\n";
    }
    expect_run(timed("app-list-installed"), expected, "", 0);
    EXPECT_LT(took, 10s);
    // The largest peak of any child so far; a child forked from this process
    // starts at this process's size, so this bounds the tool's from above.
    // The sanitizers' shadow memory alone is several times the bound.
    const char* sanitize = getenv("KESTRUN_SANITIZE");
    if (sanitize != nullptr && *sanitize != '\0')
        return;
    struct rusage usage {};
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
    EXPECT_LT(usage.ru_maxrss, 20 * 1024) << "peak resident size in KiB";
}

TEST_F(RunningToolsLoad, ListingPrunesTenThousandStaleRecords)
{
    // Pids above the largest pid_max a kernel allows: these processes ran nowhere.
    const std::string records = env["XDG_RUNTIME_DIR"] + "/velmor-kestrun";
    for (int i = 0; i < 10000; i++) {
        const std::string pid = std::to_string(4194305 + i);
        const std::string id = pid + "-1000";
        write_file(records + "/" + id + ".record", "[Instance]\nAppID=long-sleep\nInstanceID=" + id
                                                       + "\nPrimaryPid=" + pid
                                                       + "\nStartTime=1000\nHasURLs=false\n");
    }
    RunResult r = timed("app-list");
    expect_run(r, "", "", 0);
    EXPECT_LT(took, 10s);
    int left = 0;
    for (const auto& entry : std::filesystem::directory_iterator(records))
        left += entry.path().extension() == ".record";
    EXPECT_EQ(left, 0);
}

TEST_F(RunningToolsLoad, AHundredRunningHelpersAreListedTwoHundredTimesAtOnceAndStopped)
{
    // Ten starters at a time, each waiting out the harness's linger on the pipes its helpers keep.
    const std::vector<std::string> argv{std::string(KESTRUN_BUILD_DIR) + "/bin/helper-start", "sleeper",
                                        "clock"};
    std::atomic<int> failed{0};
    std::vector<std::thread> starters;
    for (int t = 0; t < 10; t++)
        starters.emplace_back([&] {
            for (int i = 0; i < 10; i++)
                failed += run_program(argv, env).status != 0;
        });
    for (std::thread& starter : starters)
        starter.join();
    ASSERT_EQ(failed, 0);
    std::vector<pid_t> pids;
    const std::string records = env["XDG_RUNTIME_DIR"] + "/velmor-kestrun";
    for (const auto& entry : std::filesystem::directory_iterator(records))
        if (entry.path().extension() == ".record")
            pids.push_back(std::atoi(entry.path().filename().c_str()));
    ASSERT_EQ(pids.size(), 100u);

    // Each listing holds the records lock for a moment; queued in the
    // kernel, none waits its 3 seconds out. Under the sanitizers a moment is
    // many times longer, and 200 of them in a row outlast any fair queue.
    const char* sanitize = getenv("KESTRUN_SANITIZE");
    const size_t listing_count = sanitize != nullptr && *sanitize != '\0' ? 20 : 200;
    const std::vector<std::string> list{std::string(KESTRUN_BUILD_DIR) + "/bin/helper-list", "sleeper"};
    std::vector<RunResult> listings(listing_count);
    std::vector<std::thread> listers;
    for (RunResult& listing : listings)
        listers.emplace_back([&] { listing = run_program(list, env, 30s); });
    for (std::thread& lister : listers)
        lister.join();
    for (const RunResult& listing : listings)
        expect_run(listing, "clock\n", "", 0);

    env["HELPER_TYPE"] = "sleeper";
    RunResult r = timed("helper-type-stop");
    EXPECT_EQ(own_log_lines(r.err), Lines{});
    EXPECT_EQ(r.status, 0);
    const Lines stops = own_log_lines(r.out);
    EXPECT_EQ(stops.size(), 100u);
    for (const std::string& stop : stops)
        EXPECT_EQ(stop.rfind("DEBUG: Stopping clock (", 0), 0u) << stop;
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(all_end(pids));
    EXPECT_EQ(run("helper-list", {"sleeper"}).out, "");
}

}  // namespace
