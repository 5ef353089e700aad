// app-start through the scripted launch library, on a private session bus:
// what it registers, starts and deletes, how the wait ends, and its status.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "private-bus.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Each test gets its own bus, and SetUp points the session bus address at it. G_MESSAGES_DEBUG=all
// lets the DEBUG lines that the tests compare reach the output. APP_ID pkg_foo_1 is the id that
// every scripted report has to match.
class AppStart : public ToolTest {
protected:
    void SetUp() override
    {
        // Called first, so that env exists before these keys are set in it.
        ToolTest::SetUp();
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        env["G_MESSAGES_DEBUG"] = "all";
        env["APP_ID"] = "pkg_foo_1";
    }

    // Runs app-start with a scenario whose start is accepted and reports events.
    RunResult start(const std::string& events)
    {
        // Each event in the ';'-separated list is a delay, a kind and an app id, for example "10
        // started pkg_foo_1".
        use_double("[start]\nresult=true\nevents=" + events + "\n");
        const auto began = std::chrono::steady_clock::now();
        const RunResult r = run("app-start");
        // Covers the whole child process, including its start and exit, which is why the time
        // bounds are loose.
        took = std::chrono::steady_clock::now() - began;
        return r;
    }

    // A member, so that a test thread can stop the bus while app-start waits on it.
    PrivateBus bus;
    std::chrono::steady_clock::duration took{};
};

// Seven calls in order: adds for started, focus and failed, then the start request, then deletes
// in the same kind order. The regex captures add or delete, the kind, the callback and the user
// data.
TEST_F(AppStart, RegistersStartsAndDeletesWithTheMainLoopAsUserData)
{
    const RunResult r = start("10 started pkg_foo_1");
    EXPECT_EQ(r.status, 0);
    const Lines log = call_log();
    ASSERT_EQ(log.size(), 7u) << r.out << r.err;
    const std::regex observer_call(R"(velmor_kestrun_observer_(add|delete)_app_(\w+)\((\S+), (\S+)\))");
    const char* const kinds[] = {"started", "focus", "failed"};
    std::string user_data;
    std::string observers[3];
    for (int i = 0; i < 3; i++) {
        std::smatch added, deleted;
        ASSERT_TRUE(std::regex_match(log[i], added, observer_call)) << log[i];
        ASSERT_TRUE(std::regex_match(log[4 + i], deleted, observer_call)) << log[4 + i];
        EXPECT_EQ(added[1], "add");
        EXPECT_EQ(deleted[1], "delete");
        EXPECT_EQ(added[2], kinds[i]);
        EXPECT_EQ(deleted[2], kinds[i]);
        EXPECT_EQ(deleted[3], added[3]) << "deleted with another callback";
        observers[i] = added[3];
        // The first add's user data becomes the value that every other add and delete must match.
        if (user_data.empty())
            user_data = added[4];
        EXPECT_EQ(added[4], user_data);
        EXPECT_EQ(deleted[4], user_data);
    }
    // Each add must register a different callback from its neighbour.
    EXPECT_NE(observers[0], observers[1]);
    EXPECT_NE(observers[1], observers[2]);
    // No APP_URIS is set, so the request passes NULL rather than an empty list.
    EXPECT_EQ(log[3], "velmor_kestrun_start_application(\"pkg_foo_1\", NULL)");
}

TEST_F(AppStart, ReportsForOtherAppsDoNotEndTheWait)
{
    // other_app, pkg_foo_10 and pkg_foo only resemble pkg_foo_1 and are ignored. The bound below
    // one second shows the 100 report, not the timeout, ends the wait.
    const RunResult r =
        start("10 started other_app;20 failed pkg_foo_10;30 focus pkg_foo;100 started pkg_foo_1");
    expect_run(filtered(r, own_log_lines),
               text_of({
                   "DEBUG: Start Application: pkg_foo_1",
                   "DEBUG: Wait for results",
                   "DEBUG: Application Started: pkg_foo_1",
               }),
               "", 0);
    EXPECT_LT(took, time_bound(900ms));
}

TEST_F(AppStart, FocusEndsTheWaitAndAFailureFailsTheJob)
{
    // A focus report ends the wait like started, with status 0.
    RunResult r = start("10 focus pkg_foo_1");
    EXPECT_EQ(own_log_lines(r.out).back(), "DEBUG: Application Focused");
    EXPECT_EQ(r.status, 0);

    // The failure comes first, so status is 1 and the later started report changes nothing.
    r = start("10 failed pkg_foo_1;20 started pkg_foo_1");
    expect_run(filtered(r, own_log_lines),
               text_of({"DEBUG: Start Application: pkg_foo_1", "DEBUG: Wait for results"}),
               text_of({"WARNING: Application Startup Failed"}), 1);
}

// With no events, only the one-second timeout can end the wait, and it still counts as success.
TEST_F(AppStart, NoReportEndsTheWaitAfterOneSecondWithSuccess)
{
    const RunResult r = start("");
    EXPECT_EQ(own_log_lines(r.out).back(), "DEBUG: Timeout reached");
    EXPECT_EQ(own_log_lines(r.err), Lines{});
    EXPECT_EQ(r.status, 0);
    // One firing of a whole-second timer, which GLib may move within the second.
    EXPECT_GT(took, time_bound(700ms));
    EXPECT_LT(took, time_bound(2500ms));
}

TEST_F(AppStart, TheFirstReportThatEndsTheWaitDecides)
{
    // Reports of equal delay reach the loop in one pass: the later ones come
    // after it has been told to quit, and change nothing.
    for (const std::string first : {"focus", "started"}) {
        SCOPED_TRACE(first);
        // The three lines are Start, Wait and the report that ended the wait. The failure that
        // follows adds no line.
        const RunResult r = start("10 " + first + " pkg_foo_1;10 failed pkg_foo_1");
        EXPECT_EQ(own_log_lines(r.out).size(), 3u) << r.out;
        EXPECT_EQ(own_log_lines(r.err), Lines{});
        EXPECT_EQ(r.status, 0);
    }
    const RunResult r = start("10 failed pkg_foo_1;10 started pkg_foo_1;10 focus pkg_foo_1");
    expect_run(filtered(r, own_log_lines),
               text_of({"DEBUG: Start Application: pkg_foo_1", "DEBUG: Wait for results"}),
               text_of({"WARNING: Application Startup Failed"}), 1);
}

TEST_F(AppStart, RefusedStartEndsAtOnceWith255)
{
    // The scripted library refuses the start request.
    use_double("[start]\nresult=false\n");
    // A build without GLib's checks makes the request all the same.
    for (const std::string program : {"app-start", "app-start-without-checks"}) {
        SCOPED_TRACE(program);
        // Removing the call log before each run makes the count below cover that run only.
        std::remove((root + "/calls.log").c_str());
        const RunResult r = run(program);
        EXPECT_EQ(calls_with("velmor_kestrun_start_application").size(), 1u);
        EXPECT_EQ(own_log_lines(r.err),
                  Lines{"CRITICAL: main: assertion 'velmor_kestrun_start_application(global_appid, "
                        "(const gchar * const *)uris)' failed"});
        // Status 255, distinct from the 1 of a failed startup.
        EXPECT_EQ(r.status, 255);
    }
}

// On our launch library, a start that fails slowly (here: the records lock
// is held past its 3-second bound) is refused, not left to the overdue timer.
TEST_F(AppStart, AStartThatFailedBeforeTheRequestReturnedIsRefused)
{
    env["XDG_DATA_DIRS"] = KESTRUN_EXAMPLES_DIR;
    env["APP_ID"] = "long-sleep";
    const std::string records = env["XDG_RUNTIME_DIR"] + "/velmor-kestrun";
    // mkdir succeeds only if the records directory does not exist yet in the test's runtime
    // directory.
    ASSERT_EQ(mkdir(records.c_str(), 0700), 0);
    const int lock = open((records + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // The exclusive lock is held by the test for the whole run, past the library's three-second
    // bound.
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    const RunResult r = run("app-start");
    // Released only after app-start has exited.
    close(lock);
    EXPECT_EQ(own_log_lines(r.out), Lines{"DEBUG: Start Application: long-sleep"});
    EXPECT_EQ(log_lines(r.err),
              (Lines{"velmor-kestrun-WARNING: The instance records lock '" + records
                         + "/lock' is still held by another process after 3 seconds",
                     "CRITICAL: main: assertion 'velmor_kestrun_start_application(global_appid, "
                     "(const gchar * const *)uris)' failed"}));
    EXPECT_EQ(r.status, 255);
}

TEST_F(AppStart, UrisAreSplitAsAShellWould)
{
    // The single quotes keep "a b" in one word, so two URIs are counted, not three.
    env["APP_URIS"] = "'file:///tmp/a b.txt' http://example.org/";
    RunResult r = start("10 started pkg_foo_1");
    EXPECT_EQ(own_log_lines(r.out).front(), "DEBUG: Got 2 URIs");
    EXPECT_EQ(call_log()[3],
              "velmor_kestrun_start_application(\"pkg_foo_1\", [\"file:///tmp/a b.txt\", "
              "\"http://example.org/\"])");

    // An empty or blank value cannot be split. It draws one warning, and the start goes ahead with
    // NULL and status 0.
    for (const std::string blank : {"", "   "}) {
        env["APP_URIS"] = blank;
        std::remove((root + "/calls.log").c_str());
        r = start("10 started pkg_foo_1");
        const Lines err = own_log_lines(r.err);
        ASSERT_EQ(err.size(), 1u);
        EXPECT_EQ(err[0].rfind("WARNING: Unable to parse uris '" + blank + "': ", 0), 0u) << err[0];
        EXPECT_EQ(call_log()[3], "velmor_kestrun_start_application(\"pkg_foo_1\", NULL)");
        EXPECT_EQ(r.status, 0);
    }
}

// An empty word would be the hook's own working directory to the
// application; a URI that is not UTF-8 is no text that the library can take.
TEST_F(AppStart, EmptyUrisAreDroppedAndOneThatIsNotUtf8StartsNothing)
{
    // Both '' and "" are dropped. When nothing is left, NULL is passed, as if no URIs were given.
    const std::pair<std::string, std::string> cases[] = {
        {"'' http://example.org/ \"\"", "[\"http://example.org/\"]"}, {"''", "NULL"}};
    for (const auto& [uris, passed] : cases) {
        env["APP_URIS"] = uris;
        std::remove((root + "/calls.log").c_str());
        const RunResult r = start("10 started pkg_foo_1");
        EXPECT_EQ(calls_with("start_application"),
                  Lines{"velmor_kestrun_start_application(\"pkg_foo_1\", " + passed + ")"});
        EXPECT_EQ(r.status, 0);
    }

    // The byte 0xe9 is not valid UTF-8. The warning shows it in octal, and the empty call log
    // shows no observer was even registered.
    env["APP_URIS"] = "http://example.org/ 'caf\xe9'";
    std::remove((root + "/calls.log").c_str());
    const RunResult r = start("10 started pkg_foo_1");
    expect_run(filtered(r, own_log_lines), "",
               text_of({"WARNING: URI 'caf\\351' is not UTF-8; the application is not started"}), 1);
    EXPECT_EQ(call_log(), Lines{});
}

TEST_F(AppStart, BusIsTakenBeforeTheAppIdIsRead)
{
    use_double("[start]\nresult=true\n");
    env.erase("APP_ID");
    RunResult r = run("app-start");
    EXPECT_EQ(own_log_lines(r.err), Lines{"CRITICAL: main: assertion 'global_appid != NULL' failed"});
    EXPECT_EQ(r.status, 1);

    // APP_ID is still unset here, yet the bus assertion fires instead, so the bus is checked
    // first.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + root + "/nobody-listens";
    r = run("app-start");
    EXPECT_EQ(own_log_lines(r.err), Lines{"CRITICAL: main: assertion 'con != NULL' failed"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(call_log(), Lines{});
}

TEST_F(AppStart, ABusThatNeverAnswersIsNoBusAfterASecond)
{
    // A bus that accepts the connection but never replies. The assertion below shows the
    // connection attempt gives up as if no bus existed.
    const SilentBus silent(root + "/silent-bus");
    env["DBUS_SESSION_BUS_ADDRESS"] = silent.address();
    const auto began = std::chrono::steady_clock::now();
    const RunResult r = run("app-start", {}, 5s);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(own_log_lines(r.err), Lines{"CRITICAL: main: assertion 'con != NULL' failed"});
    EXPECT_EQ(r.status, 1);
    // Between roughly one and three seconds: longer than an immediate failure, shorter than the
    // five-second run limit.
    EXPECT_GT(took, time_bound(700ms));
    EXPECT_LT(took, time_bound(3s));
    EXPECT_EQ(call_log(), Lines{});
}

TEST_F(AppStart, ABusThatDiesDuringTheWaitLeavesTheEndToTheTimer)
{
    // The bus goes once the hook holds it and has made its request.
    std::thread dying_bus([this] {
        // Polls the call log for the start request, giving up after five seconds so the join
        // cannot hang.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (calls_with("velmor_kestrun_start_application").empty()
               && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        bus.stop();
    });
    // With no events the hook waits for reports while its bus is stopped under it.
    const RunResult r = start("");
    dying_bus.join();
    // Losing the bus must not kill the process; the one-second timer still ends it with status 0.
    EXPECT_FALSE(r.signaled) << "status " << r.status;
    const Lines out = own_log_lines(r.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "DEBUG: Timeout reached");
    EXPECT_EQ(r.status, 0);
    EXPECT_GT(took, time_bound(700ms));
    EXPECT_LT(took, time_bound(3s));
}

}  // namespace
