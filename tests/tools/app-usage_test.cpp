// app-usage against the real Zeitgeist log of the test's own bus, on events
// inserted with chosen timestamps, and on events that activity-report wrote.

#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include "zeitgeist-fixture.h"

namespace {

using Lines = std::vector<std::string>;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A moment far enough from now that no event of a test's own runs comes near.
constexpr gint64 t0 = 1500000000000;

// An event of activity-report's shape, seconds (with a fraction) after t0.
std::string event(const char* kind, double seconds, const std::string& uri)
{
    return std::to_string(t0 + static_cast<gint64>(seconds * 1000 + 0.5)) + "|" + kind + "|" + uri;
}
std::string open_at(double seconds, const std::string& name)
{
    return event("open", seconds, "application://" + name + ".desktop");
}
std::string close_at(double seconds, const std::string& name)
{
    return event("close", seconds, "application://" + name + ".desktop");
}

Lines lines_starting_with(const std::string& text, const std::string& prefix)
{
    Lines found;
    for (const auto& line : log_lines(text))
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line);
    return found;
}

// The lines of app-usage's output that are lines of its table.
Lines table_lines(const std::string& out)
{
    static const std::regex table_line(R"(^\S* +-?\d+ seconds$)");
    Lines found;
    for (const auto& line : log_lines(out))
        if (std::regex_match(line, table_line))
            found.push_back(line);
    return found;
}

class AppUsage : public ZeitgeistTest {
protected:
    RunResult app_usage(const Lines& args = {}) { return run("app-usage", args); }

    // Runs app-usage and expects exactly this table, nothing on standard error, status 0.
    void expect_table(const std::string& table) { expect_run(app_usage(), table, "", 0); }
};

TEST_F(AppUsage, EmptyLogPrintsNothingAndSucceeds)
{
    expect_table("");
}

// Byte lengths, not characters: "éditeur" is 8 bytes. Each timestamp is cut to
// whole seconds before the difference is taken: 0.4 s to 7.1 s counts 7.
TEST_F(AppUsage, PrintsAlignedTableLargestFirst)
{
    ASSERT_NO_FATAL_FAILURE(insert_events({
        open_at(0.4, "éditeur"),
        close_at(7.1, "éditeur"),
        open_at(100, "clock"),
        close_at(225.999, "clock"),
        open_at(1000, "org.velmor.sketch_sketch"),
        close_at(2000, "org.velmor.sketch_sketch"),
        open_at(3000.5, "org.velmor.sketch_sketch"),
        close_at(3500.499, "org.velmor.sketch_sketch"),
    }));
    expect_table(
        "org.velmor.sketch_sketch   1500 seconds\n"
        "clock                      125 seconds\n"
        "éditeur                   7 seconds\n");
}

TEST_F(AppUsage, OnlyCompletedPairsCount)
{
    ASSERT_NO_FATAL_FAILURE(insert_events({
        open_at(0, "editor"), close_at(10, "editor"), open_at(20, "editor"),  // open now
        open_at(30, "viewer"),                                                // never closed
        close_at(40, "player"),                                               // never opened
    }));
    expect_table("editor   10 seconds\n");
}

TEST_F(AppUsage, PairsWithinOneSecondCountZeroButHaveALine)
{
    ASSERT_NO_FATAL_FAILURE(insert_events({
        open_at(50.1, "quick"),
        close_at(50.9, "quick"),
        open_at(60, "quick"),
        close_at(60.999, "quick"),
        // Under a second apart, but across a second's boundary.
        open_at(70.9, "edge"),
        close_at(71.1, "edge"),
    }));
    expect_table(
        "edge    1 seconds\n"
        "quick   0 seconds\n");
}

// Two closes in a row: the earlier one pairs with the open before it. Two opens
// in a row: the later one pairs with the close after it.
TEST_F(AppUsage, RepeatedClosesAndOpensPairWithTheNearest)
{
    ASSERT_NO_FATAL_FAILURE(insert_events({
        open_at(0, "closed-twice"),
        close_at(10, "closed-twice"),
        close_at(30, "closed-twice"),
        open_at(100, "opened-twice"),
        open_at(120, "opened-twice"),
        close_at(150, "opened-twice"),
    }));
    expect_table(
        "opened-twice   30 seconds\n"
        "closed-twice   10 seconds\n");
}

TEST_F(AppUsage, NameIsCutAtTheLastDesktop)
{
    ASSERT_NO_FATAL_FAILURE(insert_events({
        event("open", 0, "application://a.desktop-b.desktop"),
        event("close", 20, "application://a.desktop-b.desktop"),
        event("open", 30, "application://x.desktopy"),
        event("close", 40, "application://x.desktopy"),
        event("open", 50, "application://plain"),
        event("close", 55, "application://plain"),
        event("open", 60, "application://"),
        event("close", 61, "application://"),
    }));
    expect_table(
        "a.desktop-b   20 seconds\n"
        "x             10 seconds\n"
        "plain         5 seconds\n"
        "              1 seconds\n");
}

// A name is shown, never obeyed: its newline would forge a line of the
// table, its escape sequence would reach the terminal.
TEST_F(AppUsage, ControlCharactersOfANameAreEscaped)
{
    ASSERT_NO_FATAL_FAILURE(insert_events({
        open_at(0, "forged\nx"),
        close_at(2, "forged\nx"),
        open_at(10, "\x1b[31mred"),
        close_at(15, "\x1b[31mred"),
    }));
    expect_table(
        "\\x1b[31mred   5 seconds\n"
        "forged\\nx     2 seconds\n");
}

// The query reaches 10,000 events back: an open 2,000 events before its close
// still pairs with it.
TEST_F(AppUsage, AnOpenTwoThousandEventsBackStillPairs)
{
    Lines events{open_at(0, "long")};
    // Distinct times, none crossing a second: every busy pair adds 0.
    for (int i = 0; i < 1000; i++) {
        const double at = 100 + i / 500 + (i % 500) * 0.002;
        events.push_back(open_at(at, "busy"));
        events.push_back(close_at(at + 0.001, "busy"));
    }
    events.push_back(close_at(600, "long"));
    ASSERT_NO_FATAL_FAILURE(insert_events(events));
    expect_table(
        "long   600 seconds\n"
        "busy   0 seconds\n");
}

// The log itself refuses events without a subject or without a URI (see the
// fixture's tests); these are the malformed events it does keep.
TEST_F(AppUsage, SkipsEventsWhoseSubjectIsNotAnApplication)
{
    Lines events{open_at(0, "good"), close_at(5, "good")};
    double at = 10;
    for (const std::string uri : {"app://x", "application:/", "file:///usr/share/applications/x.desktop",
                                  "APPLICATION://x.desktop"}) {
        events.push_back(event("open", at, uri));
        events.push_back(event("close", at + 10, uri));
        at += 20;
    }
    ASSERT_NO_FATAL_FAILURE(insert_events(events));
    const RunResult r = app_usage();
    EXPECT_FALSE(r.signaled);
    expect_run(r, "good   5 seconds\n", "", 0);
}

// Another writer's opens and closes, and our own events of another kind, are
// not activity-report's: counted, they would add 40 and 5 seconds.
TEST_F(AppUsage, CountsOnlyActivityReportsOpensAndCloses)
{
    const std::string uri = "application://mixed.desktop";
    ASSERT_NO_FATAL_FAILURE(insert_events({
        open_at(0, "mixed"),
        close_at(10, "mixed"),
        event("open", 20, uri + "|application://other.desktop"),
        event("close", 60, uri + "|application://other.desktop"),
        open_at(70, "mixed"),
        event("http://www.zeitgeist-project.com/ontologies/2010/01/27/zg#ModifyEvent", 75, uri),
    }));
    expect_table("mixed   10 seconds\n");
}

TEST_F(AppUsage, ArgumentsChangeNothing)
{
    ASSERT_NO_FATAL_FAILURE(insert_events({open_at(0, "clock"), close_at(3, "clock")}));
    for (const Lines& args : {Lines{}, Lines{"--help"}, Lines{"open", "close", "x"}}) {
        expect_run(app_usage(args), "clock   3 seconds\n", "", 0, testing::PrintToString(args));
    }
}

// Newest first; an open with no close waiting says nothing; times that no
// GDateTime holds (after year 9999, before year 1) never pair.
TEST_F(AppUsage, DebugMessagesFollowTheEventsNewestFirst)
{
    ASSERT_NO_FATAL_FAILURE(insert_events({
        "-70000000000000|open|application://old.desktop",
        close_at(0, "old"),
        open_at(2, "lone"),
        open_at(5, "clock"),
        close_at(20, "clock"),
        "300000000000000|close|application://far.desktop",
    }));
    env["G_MESSAGES_DEBUG"] = "all";
    const RunResult r = app_usage();
    // GLib writes debug messages to standard output, among the table's lines.
    EXPECT_EQ(table_lines(r.out), Lines{"clock   15 seconds"});
    EXPECT_EQ(lines_starting_with(r.out, "DEBUG: Unable"),
              Lines{"DEBUG: Unable to parse start time for: application://far.desktop"});
    EXPECT_EQ(lines_starting_with(r.out, "DEBUG: Got "),
              (Lines{
                  "DEBUG: Got stopped for 'application://far.desktop'",
                  "DEBUG: Got stopped for 'application://clock.desktop'",
                  "DEBUG: Got started for 'application://clock.desktop'",
                  "DEBUG: Got stopped for 'application://old.desktop'",
                  "DEBUG: Got started for 'application://old.desktop'",
              }));
    EXPECT_EQ(r.status, 0);
}

TEST_F(AppUsage, FailedQueryEndsInOrderWithStatusOne)
{
    ASSERT_NO_FATAL_FAILURE(use_bus_without_log());
    const RunResult r = app_usage();
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.out, "");
    const Lines errors = lines_starting_with(r.err, "ERROR: ");
    ASSERT_EQ(errors.size(), 1u) << r.err;
    EXPECT_EQ(errors[0].rfind("ERROR: Unable to get ZG events: "
                              "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: ",
                              0),
              0u)
        << r.err;
    EXPECT_EQ(r.status, 1);
}

// Without a bus there is no log to ask; a bus that never answers is given up
// after a second.
TEST_F(AppUsage, WithoutAnAnsweringBusTheQueryFailsAtOnce)
{
    const SilentBus silent(root + "/silent-bus");
    ASSERT_FALSE(silent.address().empty());
    const std::map<std::string, std::string> reasons{
        {"unix:path=" + root + "/no-bus-here", "Could not connect: No such file or directory"},
        {silent.address(), "The session bus did not answer within 1000 ms"}};
    for (const auto& [address, reason] : reasons) {
        env["DBUS_SESSION_BUS_ADDRESS"] = address;
        const auto start = std::chrono::steady_clock::now();
        const RunResult r = run("app-usage", {}, seconds(8));
        EXPECT_LT(std::chrono::steady_clock::now() - start, time_bound(seconds(3))) << address;
        EXPECT_FALSE(r.signaled) << address;
        EXPECT_EQ(r.out, "") << address;
        const Lines errors = lines_starting_with(r.err, "ERROR: ");
        ASSERT_EQ(errors.size(), 1u) << address << r.err;
        EXPECT_EQ(errors[0], "ERROR: Unable to get ZG events: " + reason) << r.err;
        EXPECT_EQ(r.status, 1) << address;
    }
}

// libzeitgeist waits for a log that never starts without end (after 25
// seconds it gives up the start, but not the wait): the query's own timer
// ends the run.
TEST_F(AppUsage, LogThatNeverStartsFailsTheQueryAfterThirtySeconds)
{
    ASSERT_NO_FATAL_FAILURE(use_bus_with_broken_log(BrokenLog::NeverTakesItsName));
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = run("app-usage", {}, seconds(45));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(broken_log_activated());
    EXPECT_GE(elapsed, seconds(29));
    EXPECT_LT(elapsed, seconds(40));
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines_starting_with(r.err, "ERROR: "),
              Lines{"ERROR: Unable to get ZG events: the activity log did not answer within 30 seconds"})
        << r.err;
    EXPECT_EQ(r.status, 1);
}

// A table that cannot be written is a failure, not an answer.
TEST_F(AppUsage, OutputThatCannotBeWrittenFailsWithStatusOne)
{
    ASSERT_NO_FATAL_FAILURE(insert_events({open_at(0, "clock"), close_at(3, "clock")}));
    for (const std::string& target : {std::string("/dev/full"), closed_pipe}) {
        stdout_to = target;
        const RunResult r = app_usage();
        EXPECT_FALSE(r.signaled) << target;
        EXPECT_EQ(r.err, "app-usage: cannot write standard output\n") << target;
        EXPECT_EQ(r.status, 1) << target;
    }
}

// Through activity-report: every version of an application writes the same
// subject, so they add up on one line.
TEST_F(AppUsage, AllVersionsOfAnApplicationShareOneLine)
{
    const std::pair<const char*, const char*> runs[] = {
        {"pkg_app_1.0", "open"}, {"pkg_app_2.0", "close"}, {"pkg_app_1.0", "open"}, {"pkg_app_3", "close"}};
    for (const auto& [appid, word] : runs) {
        env["APP_ID"] = appid;
        ASSERT_EQ(run("activity-report", {word}).status, 0) << appid;
    }
    env.erase("APP_ID");
    const auto events = logged_events();
    ASSERT_EQ(events.size(), 4u);
    gint64 seconds = 0;
    for (size_t i = 0; i < events.size(); i++) {
        ASSERT_EQ(events[i].at("subject uri"), "application://pkg_app.desktop");
        const gint64 whole = g_ascii_strtoll(events[i].at("timestamp").c_str(), nullptr, 10) / 1000;
        seconds += i % 2 ? whole : -whole;
    }
    expect_table("pkg_app   " + std::to_string(seconds) + " seconds\n");
}

// Nothing lost: 2,000 real opens and 2,000 real closes, each by its own
// activity-report run, four applications at a time, are all paired and counted.
TEST_F(AppUsage, CountsEveryPairThatActivityReportWrote)
{
    constexpr int workers = 4;
    constexpr int pairs_per_worker = 500;
    std::atomic<int> failed_runs{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; w++) {
        Environment worker_env = env;
        worker_env["APP_ID"] = "org.velmor.load_worker" + std::to_string(w) + "_1." + std::to_string(w);
        threads.emplace_back([worker_env, &failed_runs] {
            const std::string program = std::string(KESTRUN_BUILD_DIR) + "/bin/activity-report";
            for (int i = 0; i < pairs_per_worker; i++) {
                for (const char* word : {"open", "close"}) {
                    const RunResult r = run_program({program, word}, worker_env);
                    if (r.status != 0 || !r.err.empty())
                        failed_runs++;
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    ASSERT_EQ(failed_runs, 0);

    // What the table must say, from the events' own timestamps: each
    // application's opens and closes alternate, oldest first.
    const auto events = logged_events();
    ASSERT_EQ(events.size(), 2u * workers * pairs_per_worker);
    std::map<std::string, gint64> open_since;
    std::map<std::string, gint64> expected;
    gint64 expected_sum = 0;
    for (const auto& logged : events) {
        const std::string name =
            logged.at("subject uri").substr(14, logged.at("subject uri").size() - 14 - 8);
        const gint64 second = g_ascii_strtoll(logged.at("timestamp").c_str(), nullptr, 10) / 1000;
        const bool opening = logged.at("interpretation").find("#AccessEvent") != std::string::npos;
        ASSERT_EQ(opening, open_since.count(name) == 0) << "open and close do not alternate for " << name;
        if (opening) {
            open_since[name] = second;
        } else {
            expected[name] += second - open_since[name];
            expected_sum += second - open_since[name];
            open_since.erase(name);
        }
    }
    ASSERT_EQ(expected.size(), static_cast<size_t>(workers));
    // Some pairs cross a second's boundary, so the sums below are not all 0.
    EXPECT_GT(expected_sum, 0);

    env["G_MESSAGES_DEBUG"] = "all";
    const RunResult r = app_usage();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_starting_with(r.out, "DEBUG: Got started").size(),
              static_cast<size_t>(workers * pairs_per_worker));
    EXPECT_EQ(lines_starting_with(r.out, "DEBUG: Got stopped").size(),
              static_cast<size_t>(workers * pairs_per_worker));
    std::map<std::string, gint64> table;
    gint64 table_sum = 0;
    for (const auto& line : table_lines(r.out)) {
        std::istringstream fields(line);
        std::string name;
        gint64 seconds = 0;
        fields >> name >> seconds;
        table[name] = seconds;
        table_sum += seconds;
    }
    EXPECT_EQ(table, expected);
    EXPECT_EQ(table_sum, expected_sum);
}

}  // namespace
