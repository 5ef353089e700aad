// activity-report run for real against the Zeitgeist log of the test's own
// bus: the event it writes is read back field by field.

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include "zeitgeist-fixture.h"

namespace {

using Lines = std::vector<std::string>;
using std::chrono::milliseconds;

const std::string watchdog_warning =
    "WARNING: Watchdog triggered, took too long to submit into Zeitgeist Database!";

const std::string access_event = "http://www.zeitgeist-project.com/ontologies/2010/01/27/zg#AccessEvent";
const std::string leave_event = "http://www.zeitgeist-project.com/ontologies/2010/01/27/zg#LeaveEvent";

// Every field as the log gives it back. What the program leaves unset the log
// reports as unset, except the subject's storage and current URI, which the
// log fills in itself.
LoggedEvent activity_event(const std::string& interpretation, const std::string& uri)
{
    return {
        {"interpretation", interpretation},
        {"manifestation", "http://www.zeitgeist-project.com/ontologies/2010/01/27/zg#UserActivity"},
        {"actor", "application://velmor-kestrun.desktop"},
        {"origin", "(null)"},
        {"payload", "0 bytes"},
        {"subjects", "1"},
        {"subject uri", uri},
        {"subject interpretation", "http://www.semanticdesktop.org/ontologies/2007/03/22/nfo#Software"},
        {"subject manifestation", "http://www.semanticdesktop.org/ontologies/2007/03/22/nfo#SoftwareItem"},
        {"subject mimetype", "application/x-desktop"},
        {"subject origin", "(null)"},
        {"subject text", "(null)"},
        {"subject storage", "unknown"},
        {"subject current uri", uri},
        {"subject current origin", "(null)"},
    };
}

milliseconds since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
}

bool has_line(const Lines& lines, const std::string& prefix)
{
    for (const auto& line : lines)
        if (line.rfind(prefix, 0) == 0)
            return true;
    return false;
}

class ActivityReport : public ZeitgeistTest {
protected:
    std::string program() const { return std::string(KESTRUN_BUILD_DIR) + "/bin/activity-report"; }
};

TEST_F(ActivityReport, WritesOneEventPerRunWithEveryFieldAsSpecified)
{
    struct Run {
        std::string word;
        std::string appid;
        std::string interpretation;
        std::string uri;
    };
    const Run runs[] = {
        // The version is dropped, so that every version shares one subject.
        {"open", "org.velmor.sketch_sketch_2.1", access_event,
         "application://org.velmor.sketch_sketch.desktop"},
        // A close needs no open before it; a plain word is taken as it is.
        {"close", "clock", leave_event, "application://clock.desktop"},
        {"open", "", access_event, "application://.desktop"},
    };
    const gint64 before = g_get_real_time() / 1000;
    for (const auto& run_case : runs) {
        env["APP_ID"] = run_case.appid;
        expect_run(run(program(), {run_case.word}), "", "", 0, run_case.appid);
    }
    const gint64 after = g_get_real_time() / 1000;

    auto events = logged_events();
    ASSERT_EQ(events.size(), std::size(runs));
    gint64 previous = before;
    for (size_t i = 0; i < events.size(); i++) {
        // The log stamps the event when it stores it, in milliseconds.
        const gint64 timestamp = g_ascii_strtoll(events[i]["timestamp"].c_str(), nullptr, 10);
        EXPECT_GE(timestamp, previous) << i;
        EXPECT_LE(timestamp, after) << i;
        previous = timestamp;
        events[i].erase("timestamp");
        events[i].erase("id");
        EXPECT_EQ(events[i], activity_event(runs[i].interpretation, runs[i].uri)) << runs[i].appid;
    }
}

TEST_F(ActivityReport, UsageAndMissingAppIdFailWithStatusOneAndWriteNothing)
{
    use_double("");
    const std::string usage = "Usage: " + program() + " [open|close]\n";
    // The arguments are checked before the environment is read.
    for (const Lines& args :
         {Lines{}, Lines{"open", "close"}, Lines{"OPEN"}, Lines{"Close"}, Lines{""}, Lines{"start"}}) {
        for (const bool with_appid : {false, true}) {
            if (with_appid)
                env["APP_ID"] = "clock";
            else
                env.erase("APP_ID");
            expect_run(run(program(), args), "", usage, 1, testing::PrintToString(args));
        }
    }
    env.erase("APP_ID");
    for (const std::string word : {"open", "close"}) {
        expect_run(run(program(), {word}), "", "No App ID defined", 1, word);
    }
    EXPECT_EQ(call_log(), Lines{});
    EXPECT_EQ(logged_events().size(), 0u);
}

// Bytes that are not UTF-8 are no application id: refused like a missing one,
// shown escaped, before the launch library or the log are asked.
TEST_F(ActivityReport, AppIdThatIsNotUtf8FailsWithStatusOneAndWritesNothing)
{
    use_double("");
    env["APP_ID"] = "caf\xe9\n";
    for (const std::string word : {"open", "close"}) {
        expect_run(run(program(), {word}), "", "APP_ID is not valid UTF-8: 'caf\\351\\n'\n", 1, word);
    }
    EXPECT_EQ(call_log(), Lines{});
    EXPECT_EQ(logged_events().size(), 0u);
}

// The launch library parses the id, once, and is never asked for the version.
TEST_F(ActivityReport, AsksTheLaunchLibraryOnceForPackageAndApplication)
{
    use_double("");
    env["APP_ID"] = "pkg_foo_1.2";
    const RunResult r = run(program(), {"open"});
    EXPECT_EQ(r.status, 0) << r.err;
    const Lines calls = call_log();
    ASSERT_EQ(calls.size(), 1u) << testing::PrintToString(calls);
    EXPECT_TRUE(std::regex_match(
        calls[0],
        std::regex(R"(velmor_kestrun_app_id_parse\("pkg_foo_1\.2", 0x[0-9a-f]+, 0x[0-9a-f]+, \(nil\)\))")))
        << calls[0];
    const auto events = logged_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("subject uri"), "application://pkg_foo.desktop");
}

TEST_F(ActivityReport, WithoutLogServiceOnTheBusWarnsAndSucceedsAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(use_bus_without_log());
    env["APP_ID"] = "clock";
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = run(program(), {"open"});
    EXPECT_LT(since(start), time_bound(milliseconds(2500)));
    EXPECT_EQ(r.out, "");
    const Lines lines = log_lines(r.err);
    EXPECT_TRUE(has_line(lines,
                         "WARNING: Unable to submit Zeitgeist Event: "
                         "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: "))
        << r.err;
    EXPECT_FALSE(has_line(lines, "WARNING: Watchdog")) << r.err;
    EXPECT_EQ(r.status, 0);
}

// With no bus to reach, the insertion waits for a log that never comes: the
// watchdog ends the run.
TEST_F(ActivityReport, WithoutAnyBusTheWatchdogEndsTheRunAfterAboutTwoSeconds)
{
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + root + "/no-bus-here";
    env["APP_ID"] = "clock";
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = run(program(), {"close"});
    const milliseconds elapsed = since(start);
    // g_timeout_add_seconds keeps whole-second time, so it may fire up to a second early.
    EXPECT_GE(elapsed, time_bound(milliseconds(1000)));
    EXPECT_LT(elapsed, time_bound(milliseconds(3500)));
    EXPECT_EQ(r.out, "");
    const Lines lines = log_lines(r.err);
    EXPECT_TRUE(has_line(lines, watchdog_warning)) << r.err;
    EXPECT_FALSE(has_line(lines, "WARNING: Unable to submit")) << r.err;
    EXPECT_EQ(r.status, 0);
}

// Taking the bus and the log block for as long as they do not answer; the two
// seconds of the watchdog bound that wait too.
TEST_F(ActivityReport, WatchdogEndsTheRunWhenTheBusOrTheLogNeverAnswer)
{
    env["APP_ID"] = "clock";
    const SilentBus silent(root + "/silent-bus");
    ASSERT_FALSE(silent.address().empty());
    for (const std::string service : {"silent bus", "log that never takes its name", "log that fails"}) {
        if (service == "silent bus")
            env["DBUS_SESSION_BUS_ADDRESS"] = silent.address();
        else
            ASSERT_NO_FATAL_FAILURE(use_bus_with_broken_log(
                service == "log that fails" ? BrokenLog::Fails : BrokenLog::NeverTakesItsName));
        const auto start = std::chrono::steady_clock::now();
        const RunResult r = run(program(), {"open"}, milliseconds(6000));
        const milliseconds elapsed = since(start);
        EXPECT_GE(elapsed, time_bound(milliseconds(1500))) << service;
        EXPECT_LT(elapsed, time_bound(milliseconds(3500))) << service;
        EXPECT_EQ(r.out, "") << service;
        EXPECT_TRUE(has_line(log_lines(r.err), watchdog_warning)) << service << r.err;
        EXPECT_EQ(r.status, 0) << service;
    }
}

// A bus that goes away while the log is being started ends the run on its own
// path, through the watchdog, not by GLib's SIGTERM.
TEST_F(ActivityReport, BusThatDiesDuringTheWaitEndsTheRunWithStatusZero)
{
    ASSERT_NO_FATAL_FAILURE(use_bus_with_broken_log(BrokenLog::NeverTakesItsName));
    env["APP_ID"] = "clock";
    RunResult r;
    std::thread report([&] { r = run(program(), {"close"}, milliseconds(6000)); });
    const bool activated = broken_log_activated();
    bus->stop();
    report.join();
    ASSERT_TRUE(activated);
    EXPECT_FALSE(r.signaled) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has_line(log_lines(r.err), watchdog_warning)) << r.err;
    EXPECT_EQ(r.status, 0);
}

}  // namespace
