// helper-start, helper-list and helper-type-stop through the scripted launch
// library: exact output, status and calls made.

#include <string>
#include <vector>

#include "harness.h"
#include "private-bus.h"

namespace {

using Lines = std::vector<std::string>;

// Builds the absolute path of a built tool; the usage lines and the 'unexpected error' lines name
// the tool by this path, so the expected texts are built with it.
std::string tool(const std::string& name)
{
    return std::string(KESTRUN_BUILD_DIR) + "/bin/" + name;
}

// Fixture with no state of its own; every helper-start test runs against a scenario given to
// use_double.
class HelperStart : public ToolTest {};

TEST_F(HelperStart, UsageUnlessExactlyTypeAndAppId)
{
    use_double("[AppID]\nfind.foo=pkg_foo_1\n[helper-type push]\n");
    // Zero, one and three arguments are each refused with the same usage line and status 1, though
    // the scenario could resolve and create a helper.
    for (const Lines& args : {Lines{}, Lines{"push"}, Lines{"push", "foo", "extra"}}) {
        expect_run(run("helper-start", args), "",
                   "Usage: " + tool("helper-start") + " <helper type> <app id>\n", 1);
    }
    // An empty call log shows that the argument count is checked before the launch library is
    // touched at all.
    EXPECT_EQ(call_log(), Lines{});
}

TEST_F(HelperStart, UnresolvedIdIsReportedBeforeTheTypeIsLookedAt)
{
    // An AppID section without find entries leaves 'ghost app' unresolved; the message quotes the
    // id as typed, blank included.
    use_double("[AppID]\n");
    expect_run(run("helper-start", {"no-such-type", "ghost app"}), "",
               "Unable to find helper for appid: ghost app\n", 1);
    // No Registry call means the run ended at the id lookup, so the bad type name never reached
    // the registry.
    EXPECT_EQ(calls_with("Registry"), Lines{});
}

TEST_F(HelperStart, RejectedTypeNamesTheResolvedIdAndTheTypedType)
{
    // Three ways creation can fail: the type is absent, launch throws a range_error, or create
    // returns null.
    const std::string scenarios[] = {
        "[AppID]\nfind.foo=pkg_foo_1\n",  // no such type: create throws
        "[AppID]\nfind.foo=pkg_foo_1\n[helper-type push]\nthrow.launch=1 range_error cannot launch\n",
        "[AppID]\nfind.foo=pkg_foo_1\n[helper-type push]\ncreate=null\n",
    };
    // texts[i] belongs to scenarios[i]; each expected message joins the resolved id pkg_foo_1, the
    // type as typed, and this text.
    const std::string texts[] = {"no helper type push in the scenario", "cannot launch",
                                 "Helper object is nullptr"};
    // The bound 3 must stay equal to the length of both arrays.
    for (int i = 0; i < 3; i++) {
        use_double(scenarios[i]);
        expect_run(run("helper-start", {"push", "foo"}), "",
                   "Unable to find helper for 'pkg_foo_1' type 'push': " + texts[i] + "\n", 1);
    }
}

TEST_F(HelperStart, LaunchesWithNoUrlsOnAPrivateRegistryAndSaysNothing)
{
    use_double("[AppID]\nfind.foo=pkg_foo_1\n[helper-type push]\n");
    // Success prints nothing on either stream.
    expect_run(run("helper-start", {"push", "foo"}), "", "", 0);
    // The order is part of the contract: resolve 'foo', check the result is not empty, make a
    // private registry, create, launch with zero URLs, then destroy in reverse order: instance,
    // helper, registry.
    EXPECT_EQ(call_log(), (Lines{
                              "AppID::find(\"foo\")",
                              "AppID[pkg_foo_1]::empty()",
                              "Registry::Registry()",
                              "Helper::create(\"push\", pkg_foo_1, private)",
                              "Helper[pkg_foo_1]::launch(0 urls)",
                              "Helper::Instance[launched]::~Instance()",
                              "Helper[pkg_foo_1]::~Helper()",
                              "Registry::~Registry()",
                          }));
}

TEST_F(HelperStart, UnexpectedErrorsEndInOneLine)
{
    // Only a runtime_error of creation or launch is the helper's failure.
    const std::pair<std::string, std::string> cases[] = {
        {"[registry]\nthrow.Registry=1 runtime_error no registry\n", "unexpected error: no registry"},
        {"[helper-type push]\nthrow.create=1 logic_error odd type\n", "unexpected error: odd type"},
        {"[helper-type push]\nthrow.launch=1 logic_error odd launch\n", "unexpected error: odd launch"},
        {"[helper-type push]\nthrow.launch=1 int\n", "unexpected error of unknown type"},
    };
    // Each case adds its own section to the same resolvable id, so only the thrown exception
    // changes between runs.
    for (const auto& [scenario, message] : cases) {
        use_double("[AppID]\nfind.foo=pkg_foo_1\n" + scenario);
        const RunResult r = run("helper-start", {"push", "foo"});
        // Every exception, including a thrown int, is caught, so the run never ends by a signal
        // such as the abort of an uncaught throw.
        EXPECT_FALSE(r.signaled) << scenario;
        // Unlike the helper failures above, these lines start with the tool path and ': '.
        EXPECT_EQ(r.err, tool("helper-start") + ": " + message + "\n") << scenario;
        EXPECT_EQ(r.status, 1) << scenario;
    }
}

// Fixture with no state of its own for helper-list.
class HelperList : public ToolTest {};

TEST_F(HelperList, PrintsEachHelpersIdInOrderRepeatsIncluded)
{
    // The running list holds pkg_foo_1 twice; the output keeps both and the given order, one id
    // per line.
    use_double("[helper-type push]\nrunning=pkg_foo_1;plain;pkg_foo_1\n[helper-type idle]\n");
    RunResult r = run("helper-list", {"push"});
    expect_run(r, "pkg_foo_1\nplain\npkg_foo_1\n", "", 0);
    // On the process-wide default registry, not one of its own.
    EXPECT_EQ(calls_with("Registry"),
              (Lines{"Registry::getDefault()", "Registry::runningHelpers(\"push\", default)"}));

    // 'idle' has a section with no running helpers and 'unknown' has none; both print nothing and
    // exit 0.
    for (const std::string type : {"idle", "unknown"}) {
        r = run("helper-list", {type});
        expect_run(r, "", "", 0, type);
    }
}

TEST_F(HelperList, EmptyHelperHandleInTheListEndsIt)
{
    // A NULL entry in the middle of the list: only the id before it is printed, and 'plain' after
    // it never is.
    use_double("[helper-type push]\nrunning=pkg_foo_1;NULL;plain\n");
    const RunResult r = run("helper-list", {"push"});
    EXPECT_FALSE(r.signaled);
    // The ids already printed stay on stdout while the error goes to stderr with status 1.
    expect_run(r, "pkg_foo_1\n", tool("helper-list") + ": unexpected error: Helper object is nullptr\n", 1);
}

TEST_F(HelperList, UsageAndErrors)
{
    // This throw only fires in the final run; the usage runs never reach runningHelpers.
    use_double("[registry]\nthrow.runningHelpers=1 logic_error broken index\n");
    for (const Lines& args : {Lines{}, Lines{"a", "b"}}) {
        expect_run(run("helper-list", args), "", "Usage: " + tool("helper-list") + " <helper type>\n", 1);
    }
    // Both wrong argument counts end before any library call.
    EXPECT_EQ(call_log(), Lines{});
    const RunResult r = run("helper-list", {"push"});
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.err, tool("helper-list") + ": unexpected error: broken index\n");
    EXPECT_EQ(r.status, 1);
}

// Gives each test a private session bus and turns on GLib debug output, so the DEBUG lines the
// tool logs can be checked.
class HelperTypeStop : public ToolTest {
protected:
    void SetUp() override
    {
        ToolTest::SetUp();
        // bus is a member, built before SetUp runs, so its address is ready here.
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        env["G_MESSAGES_DEBUG"] = "all";
    }
    PrivateBus bus;
};

TEST_F(HelperTypeStop, StopsInstancesOneByOneAndWholeHelpersOtherwise)
{
    // pkg_a_1 has three instances and is stopped one by one; plain has no instance list and
    // pkg_c_3 a null one, so both are stopped whole; the stops of i2 and plain are set to fail.
    use_double(
        "[helpers push]\n"
        "apps=pkg_a_1;plain;pkg_c_3\n"
        "instances.pkg_a_1=i1;i2;i3\n"
        "null-instances=pkg_c_3\n"
        "fail-stop.pkg_a_1=i2\n"
        "fail-stop=plain\n");
    env["HELPER_TYPE"] = "push";
    const RunResult r = run("helper-type-stop");
    // Failed stops only add warnings on stderr: every stop is still tried and the status stays 0.
    expect_run(
        filtered(r, own_log_lines),
        text_of({
            "DEBUG: Stopping pkg_a_1 (i1)",
            "DEBUG: Stopping pkg_a_1 (i2)",
            "DEBUG: Stopping pkg_a_1 (i3)",
            "DEBUG: Stopping plain",
            "DEBUG: Stopping pkg_c_3",
        }),
        text_of({"WARNING: Unable to stop 'pkg_a_1' instance 'i2'", "WARNING: Unable to stop 'plain'"}), 0);
    // For each app the instances are listed first, and that result alone chooses between stopping
    // each instance and stopping the helper whole.
    EXPECT_EQ(call_log(), (Lines{
                              "velmor_kestrun_list_helpers(\"push\")",
                              "velmor_kestrun_list_helper_instances(\"push\", \"pkg_a_1\")",
                              "velmor_kestrun_stop_multiple_helper(\"push\", \"pkg_a_1\", \"i1\")",
                              "velmor_kestrun_stop_multiple_helper(\"push\", \"pkg_a_1\", \"i2\")",
                              "velmor_kestrun_stop_multiple_helper(\"push\", \"pkg_a_1\", \"i3\")",
                              "velmor_kestrun_list_helper_instances(\"push\", \"plain\")",
                              "velmor_kestrun_stop_helper(\"push\", \"plain\")",
                              "velmor_kestrun_list_helper_instances(\"push\", \"pkg_c_3\")",
                              "velmor_kestrun_stop_helper(\"push\", \"pkg_c_3\")",
                          }));
}

TEST_F(HelperTypeStop, EmptyListAndEmptyTypeStopNothing)
{
    // The section named with an empty type serves HELPER_TYPE set to an empty string, which is
    // still listed rather than treated as unset.
    use_double("[helpers ]\napps=\n[helpers push]\napps=\n");
    for (const std::string type : {"push", ""}) {
        env["HELPER_TYPE"] = type;
        const RunResult r = run("helper-type-stop");
        expect_run(filtered(r, own_log_lines), "", "", 0, type);
    }
    EXPECT_EQ(call_log(),
              (Lines{"velmor_kestrun_list_helpers(\"push\")", "velmor_kestrun_list_helpers(\"\")"}));
}

TEST_F(HelperTypeStop, FailedListingAndMissingPreconditions)
{
    // Only type 'other' is known, so listing 'push' fails: a warning and status 255.
    use_double("[helpers other]\napps=x\n");
    env["HELPER_TYPE"] = "push";
    RunResult r = run("helper-type-stop");
    EXPECT_EQ(own_log_lines(r.err), Lines{"WARNING: Error getting App IDs for helper type 'push'"});
    EXPECT_EQ(r.status, 255);

    env.erase("HELPER_TYPE");
    // Dropping the call log from the first run lets the final check cover just the two runs below.
    std::remove((root + "/calls.log").c_str());
    r = run("helper-type-stop");
    EXPECT_EQ(own_log_lines(r.err), Lines{"CRITICAL: main: assertion 'type != NULL' failed"});
    EXPECT_EQ(r.status, 255);

    env["HELPER_TYPE"] = "push";
    // A socket path nobody listens on makes the session bus connection fail.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + root + "/nobody-listens";
    r = run("helper-type-stop");
    EXPECT_EQ(own_log_lines(r.err), Lines{"CRITICAL: main: assertion 'con != NULL' failed"});
    EXPECT_EQ(r.status, 255);
    // Neither the missing type nor the missing bus lets the tool call the library.
    EXPECT_EQ(call_log(), Lines{});
}

// helper-type-stop and the session bus: the type is checked before the bus is
// sought, and a bus that takes the connection and never answers is no bus.
TEST_F(HelperTypeStop, TypeComesBeforeTheBusAndASilentBusIsNoBus)
{
    // HELPER_TYPE is unset and the bus unreachable at once; the type assertion is the one
    // reported.
    use_double("[helpers push]\napps=\n");
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + root + "/nobody-listens";
    RunResult r = run("helper-type-stop");
    EXPECT_EQ(own_log_lines(r.err), Lines{"CRITICAL: main: assertion 'type != NULL' failed"});
    EXPECT_EQ(r.status, 255);

    // This bus accepts the connection but never answers, so the tool waits before giving up.
    const SilentBus silent(root + "/silent-bus");
    env["DBUS_SESSION_BUS_ADDRESS"] = silent.address();
    env["HELPER_TYPE"] = "push";
    const auto began = std::chrono::steady_clock::now();
    r = run("helper-type-stop", {}, std::chrono::seconds(5));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(own_log_lines(r.err), Lines{"CRITICAL: main: assertion 'con != NULL' failed"});
    EXPECT_EQ(r.status, 255);
    // The wait must lie between about 0.7 and 3 seconds, scaled by time_bound.
    EXPECT_GT(took, time_bound(std::chrono::milliseconds(700)));
    EXPECT_LT(took, time_bound(std::chrono::seconds(3)));
    EXPECT_EQ(call_log(), Lines{});
}

// helper-start on our launch library, whose start asks the session bus: one
// that never answers fails the start after a second, and nothing is started.
TEST_F(HelperStart, ASilentBusFailsTheStartAfterASecond)
{
    const SilentBus silent(root + "/silent-bus");
    env["DBUS_SESSION_BUS_ADDRESS"] = silent.address();
    // Points the data directories at the sample entries, so the real 'sleeper' type and 'clock'
    // app are found.
    env["XDG_DATA_DIRS"] = KESTRUN_EXAMPLES_DIR;
    const auto began = std::chrono::steady_clock::now();
    const RunResult r = run("helper-start", {"sleeper", "clock"}, std::chrono::seconds(5));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(r.err,
              "Unable to find helper for 'clock' type 'sleeper': "
              "Cannot start 'clock': the session bus does not answer\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_GT(took, time_bound(std::chrono::milliseconds(700)));
    EXPECT_LT(took, time_bound(std::chrono::seconds(3)));
    // Nothing was left running by the failed start.
    EXPECT_EQ(run("helper-list", {"sleeper"}).out, "");
}

}  // namespace
