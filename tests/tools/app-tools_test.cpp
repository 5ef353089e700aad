// The tools that act on running or installed applications, through the
// scripted launch library: exact output, status and calls made.

#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using Lines = std::vector<std::string>;

// Builds the full path of a built tool; usage lines and "unexpected error" lines are expected to
// name the tool by this full path, so every expected message is built from it.
std::string tool(const std::string& name)
{
    return std::string(KESTRUN_BUILD_DIR) + "/bin/" + name;
}

// The calls of the run without the default registry's end, which is the
// process's and not the tool's.
Lines calls_of(const Lines& log)
{
    Lines calls = log;
    // Only the last line is checked: a registry end anywhere else in the log stays, and an empty
    // log comes back empty.
    if (!calls.empty() && calls.back() == "Registry::~Registry()")
        calls.pop_back();
    return calls;
}

// foo has three instances; "bare" has none.
const std::string world = R"(
[AppID]
find.foo=pkg_foo_1
find.bare=pkg_bare_2

[app pkg_bare_2]

[instance i1]
primary-pid=101
pids=101;102

[instance i2]
primary-pid=201
pids=201

[instance i3]
primary-pid=301
pids=

[app pkg_foo_1]
instances=i1;i2;i3
)";

// Groups the three tools that take one app id, resolve it through AppID::find and
// Application::create, and then walk the application's instances.
class InstanceTools : public ToolTest {};

TEST_F(InstanceTools, SharedFrameUsageAndLookupFailures)
{
    // Adds an application whose create throws, and a second [AppID] section that maps "zero" to
    // it.
    use_double(world
               + "[app pkg_zero_3]\nthrow.create=1 runtime_error not today\n[AppID]\nfind.zero=pkg_zero_3\n");
    // Each tool must give usage and status 1 for zero or two arguments, a find failure for an
    // unknown id, and the thrown message, under the resolved name, when create fails.
    for (const std::string name : {"app-pid", "app-pids", "app-stop"}) {
        RunResult r = run(name, {});
        EXPECT_EQ(r.err, "Usage: " + tool(name) + " <app id>\n") << name;
        EXPECT_EQ(r.status, 1) << name;
        r = run(name, {"foo", "bar"});
        EXPECT_EQ(r.err, "Usage: " + tool(name) + " <app id>\n") << name;
        EXPECT_EQ(r.status, 1) << name;

        r = run(name, {"unknown"});
        expect_run(r, "", "Unable to find app for appid: unknown\n", 1, name);

        r = run(name, {"zero"});
        expect_run(r, "", "Unable to find application for 'pkg_zero_3': not today\n", 1, name);
    }

    // The empty test comes before the guarded region: its error is not a lookup failure.
    use_double(world + "[AppID]\nthrow.empty=* runtime_error bad id\n");
    // throw.empty=* makes AppID::empty() throw for any id, so this error is reported as unexpected
    // rather than as "Unable to find application".
    for (const std::string name : {"app-pid", "app-pids", "app-stop"}) {
        const RunResult r = run(name, {"foo"});
        EXPECT_EQ(r.err, tool(name) + ": unexpected error: bad id\n") << name;
        EXPECT_EQ(r.status, 1) << name;
    }
}

TEST_F(InstanceTools, EmptyApplicationHandleIsALookupFailure)
{
    // world ends in the [app pkg_foo_1] section, so the appended key applies to foo: create
    // returns an empty handle, and the tools must report it rather than crash (hence the signal
    // check).
    use_double(world + "create=null\n");
    for (const std::string name : {"app-pid", "app-pids", "app-stop"}) {
        const RunResult r = run(name, {"foo"});
        EXPECT_FALSE(r.signaled) << name;
        expect_run(r, "", "Unable to find application for 'pkg_foo_1': Application object is nullptr\n", 1,
                   name);
    }
}

TEST_F(InstanceTools, EmptyInstanceHandleEndsTheStepAsALookupFailure)
{
    // gap's first instance handle is empty; mid's second one is, after i1.
    use_double(world + "[app pkg_gap_4]\ninstances=NULL;i1\n[app pkg_mid_5]\ninstances=i1;NULL;i2\n"
                       "[AppID]\nfind.gap=pkg_gap_4\nfind.mid=pkg_mid_5\n");
    // app-pid asks only gap's first instance, so it prints nothing; app-pids on mid prints i1's
    // pids 101 and 102 before it reaches the empty handle; app-stop prints nothing at all.
    const struct {
        std::string tool, id, out;
    } cases[] = {{"app-pid", "gap", ""}, {"app-pids", "mid", "101\n102\n"}, {"app-stop", "mid", ""}};
    for (const auto& c : cases) {
        const RunResult r = run(c.tool, {c.id});
        EXPECT_FALSE(r.signaled) << c.tool;
        // The message names the resolved package, not the id given.
        const std::string resolved = c.id == "gap" ? "pkg_gap_4" : "pkg_mid_5";
        expect_run(r, c.out,
                   "Unable to find application for '" + resolved + "': Instance object is nullptr\n", 1,
                   c.tool);
    }
    // The instances after the empty handle are not asked to stop.
    EXPECT_EQ(calls_with("::stop()"), Lines{"Instance[i1]::stop()"});
}

TEST_F(InstanceTools, AppPidAsksOnlyTheFirstInstance)
{
    use_double(world);
    RunResult r = run("app-pid", {"foo"});
    expect_run(r, "101\n", "", 0);

    // The call log written into standard output shows the calls and the
    // answer in one order: the list is released before the pid is printed,
    // and no other instance is asked.
    env["VELMOR_KESTRUN_CALL_LOG"] = "/dev/stdout";
    // The log and the pid now share one stream, so the pid's place among the calls can be checked.
    r = run("app-pid", {"foo"});
    Lines stream;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        stream.push_back(line);
    // All three instances are released before "101" is printed, the application only after; only
    // i1 is asked for its primary pid.
    EXPECT_EQ(calls_of(stream), (Lines{
                                    "AppID::find(\"foo\")",
                                    "AppID[pkg_foo_1]::empty()",
                                    "Registry::getDefault()",
                                    "Application::create(pkg_foo_1, default)",
                                    "Application[pkg_foo_1]::instances()",
                                    "Instance[i1]::primaryPid()",
                                    "Instance[i1]::~Instance()",
                                    "Instance[i2]::~Instance()",
                                    "Instance[i3]::~Instance()",
                                    "101",
                                    "Application[pkg_foo_1]::~Application()",
                                }));
}

TEST_F(InstanceTools, AppPidIsSilentWithoutAPrimaryProcess)
{
    // A first instance whose pid is 0, and an application with no instance.
    use_double(
        world
        + "[app pkg_zero_3]\ninstances=i4;i1\n[instance i4]\nprimary-pid=0\n[AppID]\nfind.zero=pkg_zero_3\n");
    // For "zero", the first instance i4 has pid 0 and gives status 1 even though i1 has pid 101,
    // which shows that no later instance is tried; "bare" has no instance at all.
    for (const std::string id : {"zero", "bare"}) {
        const RunResult r = run("app-pid", {id});
        EXPECT_FALSE(r.signaled) << id;
        expect_run(r, "", "", 1, id);
    }
}

TEST_F(InstanceTools, AppPidReportsAFailingInstanceList)
{
    // The appended key lands in foo's section, which ends world, so foo's instances() throws.
    use_double(world + "throw.instances=1 runtime_error no instances today\n");
    expect_run(run("app-pid", {"foo"}), "",
               "Unable to find application for 'pkg_foo_1': no instances today\n", 1);
}

TEST_F(InstanceTools, AppPidsFollowsInstanceOrderAndKeepsPartialOutput)
{
    use_double(world);
    RunResult r = run("app-pids", {"foo"});
    // With world, i1 gives 101 and 102, i2 gives 201, and i3 has an empty pid list and adds
    // nothing.
    expect_run(r, "101\n102\n201\n", "", 0);

    // Out of order and repeated, within and across instances, as the library says.
    use_double(world + "[instance i1]\npids=300;101;300\n[instance i2]\npids=101\n");
    r = run("app-pids", {"foo"});
    // Pids are printed as the library returns them, with no sorting and no removal of repeats.
    EXPECT_EQ(r.out, "300\n101\n300\n101\n");
    EXPECT_EQ(r.status, 0);

    use_double(world);
    // Unlike app-pid, having no instance is not a failure here: status 0.
    r = run("app-pids", {"bare"});
    expect_run(r, "", "", 0);

    std::string failing = world;
    // 14 is the length of "[instance i2]\n" (13 characters and the newline), so the throwing key
    // is put right after that header.
    failing.replace(failing.find("[instance i2]\n"), 14, "[instance i2]\nthrow.pids=1 runtime_error gone\n");
    use_double(failing);
    r = run("app-pids", {"foo"});
    // i1's pids, already written, stay in the output before the error.
    expect_run(r, "101\n102\n", "Unable to find application for 'pkg_foo_1': gone\n", 1);
}

TEST_F(InstanceTools, AppStopStopsInOrderUntilOneFailsAndPrintsNothing)
{
    use_double(world);
    RunResult r = run("app-stop", {"foo"});
    expect_run(r, "", "", 0);
    // Each instance is asked to stop, in list order.
    EXPECT_EQ(calls_with("::stop()"),
              (Lines{"Instance[i1]::stop()", "Instance[i2]::stop()", "Instance[i3]::stop()"}));

    // With no instance there is nothing to stop, and the status is still 0.
    r = run("app-stop", {"bare"});
    expect_run(r, "", "", 0);

    std::string failing = world;
    failing.replace(failing.find("[instance i2]\n"), 14,
                    "[instance i2]\nthrow.stop=1 runtime_error refused\n");
    use_double(failing);
    // The call log is cleared so the check below sees only this run's stop calls.
    std::remove((root + "/calls.log").c_str());
    r = run("app-stop", {"foo"});
    expect_run(r, "", "Unable to find application for 'pkg_foo_1': refused\n", 1);
    // i2's throw ends the loop: i3 is never asked to stop.
    EXPECT_EQ(calls_with("::stop()"), (Lines{"Instance[i1]::stop()", "Instance[i2]::stop()"}));
}

class ListingTools : public ToolTest {};

TEST_F(ListingTools, AppListIgnoresArgumentsAndKeepsTheLibrarysOrder)
{
    // The running list holds a repeat, which is kept along with its order; the installed list must
    // not appear.
    use_double("[registry]\nrunning=pkg_b_1;plain;pkg_b_1\ninstalled=other\n");
    // Arguments, even --help, are not looked at.
    for (const Lines& args : {Lines{}, Lines{"--help", "x"}}) {
        expect_run(run("app-list", args), "pkg_b_1\nplain\npkg_b_1\n", "", 0);
    }
    use_double("[registry]\n");
    expect_run(run("app-list", {}), "", "", 0);
}

TEST_F(ListingTools, EmptyApplicationHandleInTheListEndsIt)
{
    use_double("[registry]\nrunning=pkg_b_1;NULL;plain\ninstalled=NULL;pkg_a_1\n");
    // app-list prints pkg_b_1 before it reaches the empty handle; the installed list begins with
    // one, so it prints nothing. Both report an unexpected error, not a lookup failure.
    const std::pair<std::string, std::string> cases[] = {{"app-list", "pkg_b_1\n"},
                                                         {"app-list-installed", ""}};
    for (const auto& [name, out] : cases) {
        const RunResult r = run(name, {});
        EXPECT_FALSE(r.signaled) << name;
        expect_run(r, out, tool(name) + ": unexpected error: Application object is nullptr\n", 1, name);
    }
}

TEST_F(ListingTools, AppListInstalledUsesAPrivateRegistryAndRefusesArguments)
{
    use_double("[registry]\ninstalled=pkg_a_1;clock\nrunning=other\n");
    RunResult r = run("app-list-installed", {});
    expect_run(r, "pkg_a_1\nclock\n", "", 0);
    // The tool builds its own Registry and asks it for the installed apps, rather than using
    // Registry::getDefault.
    const Lines log = call_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "Registry::Registry()");
    EXPECT_EQ(log[1], "Registry::installedApps(private)");
    // The registry goes last, after the list.
    EXPECT_EQ(log.back(), "Registry::~Registry()");

    // The log is cleared so the next check can show that the usage path makes no library call at
    // all.
    std::remove((root + "/calls.log").c_str());
    r = run("app-list-installed", {"x"});
    expect_run(r, "", "Usage: " + tool("app-list-installed") + "\n", 1);
    EXPECT_EQ(call_log(), Lines{});
}

TEST_F(ListingTools, LibraryErrorsEndInOneLine)
{
    // The cases cover a std::runtime_error, a std::logic_error, a throwing constructor and a
    // thrown int; only the line count and prefix are checked, since an int carries no message.
    const std::pair<std::string, std::string> cases[] = {
        {"[registry]\nthrow.runningApps=1 runtime_error no session\n", "app-list"},
        {"[registry]\nrunning=pkg_b_1\n[app pkg_b_1]\nthrow.appId=1 logic_error odd\n", "app-list"},
        {"[registry]\nthrow.Registry=1 runtime_error no data\n", "app-list-installed"},
        {"[registry]\nthrow.installedApps=1 int\n", "app-list-installed"},
    };
    for (const auto& [scenario, name] : cases) {
        use_double(scenario);
        const RunResult r = run(name, {});
        EXPECT_FALSE(r.signaled) << scenario;
        EXPECT_EQ(r.out, "") << scenario;
        EXPECT_EQ(log_lines(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.err.rfind(tool(name) + ": unexpected error", 0), 0u) << r.err;
        EXPECT_EQ(r.status, 1) << scenario;
    }
}

class UnwritableOutput : public ToolTest {};

// An answer that cannot be written (a full device, a closed pipe) is no
// success, for every tool that prints; a tool that prints nothing is not hurt.
TEST_F(UnwritableOutput, IsOneLineAndStatusOneForEveryPrintingTool)
{
    // Gives every printing tool something to print: foo's instances, a discover result, both
    // registry lists and a running helper.
    use_double(world + "[AppID]\ndiscover.pkg=pkg_first_2\n[registry]\nrunning=pkg_foo_1\ninstalled=pkg_foo_1\n"
                       "[helper-type push]\nrunning=pkg_foo_1\n");
    const std::pair<std::string, Lines> printing[] = {
        {"app-info", {"foo"}},      {"app-pid", {"foo"}},        {"app-pids", {"foo"}},     {"app-list", {}},
        {"app-list-installed", {}}, {"appid-discover", {"pkg"}}, {"helper-list", {"push"}},
    };
    // Writes to /dev/full fail with ENOSPC; the closed pipe must not kill the tool by a signal
    // either.
    for (const std::string& target : {std::string("/dev/full"), closed_pipe}) {
        stdout_to = target;
        for (const auto& [name, args] : printing) {
            const RunResult r = run(name, args);
            EXPECT_FALSE(r.signaled) << name << " to " << target;
            EXPECT_EQ(r.err, tool(name) + ": cannot write standard output\n") << name << " to " << target;
            EXPECT_EQ(r.status, 1) << name << " to " << target;
        }
        // app-stop writes nothing, so neither target affects it.
        const RunResult r = run("app-stop", {"foo"});
        EXPECT_EQ(r.err, "") << target;
        EXPECT_EQ(r.status, 0) << target;
    }
}

class AppidDiscover : public ToolTest {};

TEST_F(AppidDiscover, PicksTheOverloadByArgumentCount)
{
    // A discover key is its arguments joined by spaces.
    use_double(
        "[AppID]\ndiscover.pkg=pkg_first_2\ndiscover.pkg app=pkg_app_3\ndiscover.pkg app 1.0=pkg_app_1.0\n");
    // The log shows 0 for each argument not given, so one, two or three arguments must each pick a
    // different call.
    const std::pair<Lines, std::string> cases[] = {
        {{"pkg"}, "AppID::discover(\"pkg\", 0, 0)"},
        {{"pkg", "app"}, "AppID::discover(\"pkg\", \"app\", 0)"},
        {{"pkg", "app", "1.0"}, "AppID::discover(\"pkg\", \"app\", \"1.0\")"},
    };
    const std::string outputs[] = {"pkg_first_2\n", "pkg_app_3\n", "pkg_app_1.0\n"};
    int i = 0;
    for (const auto& [args, call] : cases) {
        // Cleared each time so front() is this run's first call.
        std::remove((root + "/calls.log").c_str());
        expect_run(run("appid-discover", args), outputs[i++], "", 0);
        const Lines log = call_log();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.front(), call);
    }
}

TEST_F(AppidDiscover, UnresolvedPackagePrintsAnEmptyLine)
{
    use_double("[AppID]\n");
    // An unresolved package is not an error: an empty line and status 0.
    expect_run(run("appid-discover", {""}), "\n", "", 0);
}

TEST_F(AppidDiscover, UsageForNoneOrFourArgumentsAndErrorsInOneLine)
{
    use_double("[AppID]\nthrow.discover=1 runtime_error index broken\n");
    for (const Lines& args : {Lines{}, Lines{"a", "b", "c", "d"}}) {
        expect_run(run("appid-discover", args), "",
                   "Usage: " + tool("appid-discover") + " <package> [application] [version]\n", 1);
    }
    // Nothing was logged, so the argument count is checked before any library call; the throwing
    // discover is reached only by the valid run below.
    EXPECT_EQ(call_log(), Lines{});

    expect_run(run("appid-discover", {"pkg"}), "",
               tool("appid-discover") + ": unexpected error: index broken\n", 1);
}

}  // namespace
