// The tools with one system call made to fail, at every position where the
// tool makes it (strace's fault injection). Whatever the position, a stop or
// a listing either fails with a message or tells the truth, and no start
// leaves a process running that the tools cannot find and stop.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <glib.h>

#include "harness.h"
#include "private-bus.h"

namespace {

using namespace std::chrono_literals;

class Faults : public ToolTest {
protected:
    void SetUp() override
    {
        // What the started programs leave behind comes to us to be reaped.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        ToolTest::SetUp();
        env["XDG_DATA_DIRS"] = KESTRUN_EXAMPLES_DIR;
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        g_autofree gchar* found = g_find_program_in_path("strace");
        ASSERT_NE(found, nullptr) << "strace is needed (scripts/bootstrap installs it)";
        strace = found;
    }

    void TearDown() override
    {
        end_all();
        ToolTest::TearDown();
    }

    void end_all()
    {
        for (const pid_t pid : started())
            kill(pid, SIGKILL);
        EXPECT_TRUE(none_left());
    }

    static void reap()
    {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    // The live processes the library started for this test: they carry an
    // instance token and this test's runtime directory.
    std::vector<pid_t> started() const
    {
        const std::string ours = std::string(1, '\0') + "XDG_RUNTIME_DIR=" + env.at("XDG_RUNTIME_DIR") + '\0';
        std::vector<pid_t> pids;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
            const pid_t pid = std::atoi(entry.path().filename().c_str());
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            if (pid <= 0 || !std::getline(stat, line) || line.substr(line.rfind(')') + 2, 1) == "Z")
                continue;
            const std::string environ = '\0' + read_file(entry.path() / "environ");
            if (environ.find(ours) != std::string::npos
                && environ.find(std::string(1, '\0') + "VELMOR_KESTRUN_INSTANCE_TOKEN=") != std::string::npos)
                pids.push_back(pid);
        }
        return pids;
    }

    // True once none of what was started runs, within a short bound.
    bool none_left()
    {
        const auto deadline = std::chrono::steady_clock::now() + time_bound(3s);
        while (!started().empty()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            reap();
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // program with args, the n-th call of syscall in each of its processes
    // failing with error; n = 0 fails none.
    RunResult with_fault(const std::string& syscall, const std::string& error, int n,
                         const std::string& program, const std::vector<std::string>& args = {})
    {
        std::vector<std::string> argv{strace, "-f", "-b", "execve", "-qq", "-o", "/dev/null"};
        if (n > 0)
            argv.insert(argv.end(),
                        {"-e", "inject=" + syscall + ":error=" + error + ":when=" + std::to_string(n)});
        argv.push_back(std::string(KESTRUN_BUILD_DIR) + "/bin/" + program);
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, env, 10s);
    }

    // How often the busiest process of program makes syscall.
    int calls(const std::string& syscall, const std::string& program,
              const std::vector<std::string>& args = {})
    {
        const std::string log = root + "/calls";
        // What the program starts is left untraced: strace would wait for its end.
        std::vector<std::string> argv{
            strace, "-f", "-b", "execve",           "-qq",
            "-o",   log,  "-e", "trace=" + syscall, std::string(KESTRUN_BUILD_DIR) + "/bin/" + program};
        argv.insert(argv.end(), args.begin(), args.end());
        run_program(argv, env, 10s);
        std::map<std::string, int> per_process;
        for (const std::string& line : read_lines(log))
            if (line.find("resumed>") == std::string::npos)
                ++per_process[line.substr(0, line.find(' '))];
        int most = 0;
        for (const auto& [pid, count] : per_process)
            most = std::max(most, count);
        return most;
    }

    // Runs check(n) for n = 1 up to the number of calls, starting the instance
    // again before each when it is no longer there.
    void at_every_call(const std::string& syscall, const std::string& program,
                       const std::vector<std::string>& args, const std::function<void()>& start,
                       const std::function<void(int)>& check)
    {
        start();
        const int count = calls(syscall, program, args);
        EXPECT_GT(count, 0) << program << " makes no " << syscall;
        for (int n = 1; n <= count; ++n) {
            if (started().empty())
                start();
            check(n);
        }
    }

    void start_app()
    {
        env["APP_ID"] = "long-sleep";
        EXPECT_EQ(run("app-start").status, 0);
        env.erase("APP_ID");
    }

    void start_helper() { EXPECT_EQ(run("helper-start", {"sleeper", "clock"}).status, 0); }

    // A listing that failed says so; one that did not tells the truth.
    static void expect_message_or_truth(const RunResult& r, const RunResult& truth, const std::string& what)
    {
        if (r.status == 0)
            EXPECT_EQ(r.out, truth.out) << what << ": " << r.err;
        else
            EXPECT_NE(r.err, "") << what;
    }

    PrivateBus bus;
    std::string strace;
};

// A listing that fails says so; one that does not is the listing.
TEST_F(Faults, ListingsFailWithAMessageOrListAll)
{
    start_app();
    start_helper();
    const std::vector<std::pair<std::string, std::vector<std::string>>> listings{
        {"app-pids", {"long-sleep"}},
        {"app-list", {}},
        {"helper-list", {"sleeper"}},
        {"app-list-installed", {}},
        {"appid-discover", {"clock"}}};
    for (const auto& [program, args] : listings) {
        const RunResult truth = run(program, args);
        ASSERT_EQ(truth.status, 0) << program << ": " << truth.err;
        for (const auto& [syscall, error] : {std::pair{"getdents64", "EIO"}, std::pair{"dup", "EMFILE"}}) {
            // Only the instance records are read through a copied descriptor.
            if (syscall == std::string("dup")
                && (program == "app-list-installed" || program == "appid-discover"))
                continue;
            at_every_call(
                syscall, program, args, [] {},
                [&, syscall = syscall, error = error](int n) {
                    const RunResult r = with_fault(syscall, error, n, program, args);
                    const std::string what =
                        program + " with " + syscall + " call " + std::to_string(n) + " failing";
                    expect_message_or_truth(r, truth, what);
                });
        }
    }
}

// Short of descriptors, a listing fails with a message or tells the truth, and
// keeps every record of what runs on: also that of an instance whose leader
// has ended, which only a pass over /proc finds.
TEST_F(Faults, ListingsShortOfDescriptorsKeepEveryRecord)
{
    start_app();
    start_helper();
    env["APP_ID"] = "forking-shell";
    ASSERT_EQ(run("app-start").status, 0);
    const pid_t leader = std::atoi(run("app-pids", {"forking-shell"}).out.c_str());
    ASSERT_GT(leader, 0);
    // Its parent ended at the start: it comes to this subreaper to be reaped.
    kill(leader, SIGKILL);
    waitpid(leader, nullptr, 0);
    g_autofree gchar* prlimit = g_find_program_in_path("prlimit");
    ASSERT_NE(prlimit, nullptr);
    const std::vector<std::pair<std::string, std::vector<std::string>>> listings{
        {"app-pids", {"forking-shell"}},
        {"app-pids", {"long-sleep"}},
        {"app-list", {}},
        {"helper-list", {"sleeper"}}};
    for (const auto& [program, args] : listings) {
        const RunResult truth = run(program, args);
        ASSERT_EQ(truth.status, 0) << program << ": " << truth.err;
        for (int limit = 3; limit <= 12; ++limit) {
            std::vector<std::string> argv{prlimit, "--nofile=" + std::to_string(limit),
                                          std::string(KESTRUN_BUILD_DIR) + "/bin/" + program};
            argv.insert(argv.end(), args.begin(), args.end());
            const RunResult r = run_program(argv, env, 10s);
            expect_message_or_truth(r, truth, program + " with " + std::to_string(limit) + " descriptors");
        }
        EXPECT_EQ(run(program, args).out, truth.out) << program << " lost a record";
    }
}

// A stop that reports success has stopped the instance; one that has not says so.
TEST_F(Faults, StopsFailWithAMessageOrStop)
{
    env["HELPER_TYPE"] = "sleeper";
    const std::vector<std::pair<std::string, std::function<void()>>> stops{
        {"app-stop", [this] { start_app(); }}, {"helper-type-stop", [this] { start_helper(); }}};
    for (const auto& [program, start] : stops) {
        const std::vector<std::string> args =
            program == "app-stop" ? std::vector<std::string>{"long-sleep"} : std::vector<std::string>{};
        for (const auto& [syscall, error] : {std::pair{"getdents64", "EIO"}, std::pair{"dup", "EMFILE"},
                                             std::pair{"pidfd_send_signal", "EPERM"}}) {
            // Only what start() starts is there, so that its end can be told.
            end_all();
            at_every_call(syscall, program, args, start, [&, syscall = syscall, error = error](int n) {
                const RunResult r = with_fault(syscall, error, n, program, args);
                // helper-type-stop warns and still exits 0, as its callers expect.
                const bool failed = r.status != 0 || !own_log_lines(r.err).empty();
                if (failed)
                    EXPECT_NE(r.err, "") << program << " with " << syscall << " call " << n << " failing";
                else
                    EXPECT_TRUE(none_left()) << program << " with " << syscall << " call " << n
                                             << " failing reported success: " << r.out << r.err;
            });
        }
    }
}

// A start that reports an error leaves nothing running; one that does not
// has started what the tools find and stop. A bus that resets never ends a
// start by SIGTERM.
TEST_F(Faults, StartsLeaveNothingTheToolsCannotStop)
{
    env["HELPER_TYPE"] = "sleeper";
    env["APP_ID"] = "long-sleep";
    const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> starts{
        {"helper-start", {"sleeper", "clock"}, "helper-type-stop"}, {"app-start", {}, "app-stop"}};
    for (const auto& [program, args, stop] : starts) {
        const auto stopped = [&, stop = stop](const std::string& what) {
            run(stop,
                stop == "app-stop" ? std::vector<std::string>{"long-sleep"} : std::vector<std::string>{});
            if (none_left())
                return;
            ADD_FAILURE() << what << " started what " << stop << " could not stop";
            // The next runs are judged on their own.
            for (const pid_t pid : started())
                kill(pid, SIGKILL);
        };
        // The pid hand-over of the spawn, the bus connection, and the threads
        // that set it up.
        for (const auto& [syscall, error] :
             {std::pair{"write", "EIO"}, std::pair{"recvmsg", "ECONNRESET"}, std::pair{"clone3", "EAGAIN"}}) {
            std::string what = program + " unhindered";
            at_every_call(
                syscall, program, args, [] {},
                [&, syscall = syscall, error = error](int n) {
                    stopped(what);
                    const RunResult r = with_fault(syscall, error, n, program, args);
                    what = program + " with " + syscall + " call " + std::to_string(n) + " failing";
                    EXPECT_FALSE(r.timed_out) << what;
                    EXPECT_NE(r.status, 128 + SIGTERM) << what << ": " << r.err;
                    if (r.status != 0 && !r.timed_out) {
                        EXPECT_TRUE(none_left()) << what << " failed and left its start running: " << r.err;
                    }
                });
            stopped(what);
        }
    }
}

// A start told to end once it has spawned (Ctrl-C, the job manager's stop;
// here while it waits for the records lock) records what it spawned before
// it ends, so that the tools find and stop it.
TEST_F(Faults, AStartEndedBySignalRecordsWhatItStarted)
{
    env["HELPER_TYPE"] = "sleeper";
    env["APP_ID"] = "long-sleep";
    ASSERT_EQ(run("app-list").status, 0);
    const std::string lock_path = env["XDG_RUNTIME_DIR"] + "/velmor-kestrun/lock";
    const std::vector<
        std::tuple<std::string, std::vector<std::string>, std::string, std::vector<std::string>>>
        starts{{"helper-start", {"sleeper", "clock"}, "helper-type-stop", {}},
               {"app-start", {}, "app-stop", {"long-sleep"}}};
    for (const auto& [program, args, stop, stop_args] : starts)
        for (const int signal : {SIGINT, SIGTERM}) {
            const std::string what = program + " ended by " + strsignal(signal);
            const int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_EQ(flock(lock, LOCK_EX), 0);
            std::vector<std::string> argv{std::string(KESTRUN_BUILD_DIR) + "/bin/" + program};
            argv.insert(argv.end(), args.begin(), args.end());
            SpawnOptions options;
            options.env = env;
            const Spawned start(argv, options);
            const auto deadline = std::chrono::steady_clock::now() + time_bound(3s);
            while (started().empty() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            EXPECT_FALSE(started().empty()) << what << ": nothing was spawned";
            kill(start.pid(), signal);
            close(lock);
            g_subprocess_wait(start.process(), nullptr, nullptr);
            run(stop, stop_args);
            EXPECT_TRUE(none_left()) << what << " started what " << stop << " could not stop";
            end_all();
        }
}

}  // namespace
