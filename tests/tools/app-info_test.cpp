// app-info as a user meets it: the built binary, its exact output and status,
// through the scripted launch library and through the real one.

#include <string>
#include <vector>

#include "harness.h"

namespace {

using Lines = std::vector<std::string>;

// foo's group comes last, so that a test can append keys to it.
const std::string full_scenario = R"(
[AppID]
find.foo=pkg_foo_1.2
find.-x=plain

[app plain]

[app pkg_foo_1.2]
name=Foo Ü
description=Does foo
icon-path=/icons/foo.png
splash-title=Starting
splash-image=/img/splash.png
splash-background-color=#000000
splash-header-color=#111111
splash-footer-color=#222222
splash-show-header=true
portrait=true
landscape=false
inverted-portrait=true
inverted-landscape=false
rotates-window=true
lifecycle=false
)";

// Each of the seventeen lines comes from one key of full_scenario. Labels are padded so values
// start in column 19. Flags print as 1 or 0, so splash-show-header=true gives "  Show Header:
// 1". "Splash:" and "Orientations:" are headers that end in a space with no value after it.
const std::string full_output =
    "Name:             Foo Ü\n"
    "Description:      Does foo\n"
    "Icon Path:        /icons/foo.png\n"
    "Splash:           \n"
    "  Title:          Starting\n"
    "  Image:          /img/splash.png\n"
    "  BG Color:       #000000\n"
    "  Header Color:   #111111\n"
    "  Footer Color:   #222222\n"
    "  Show Header:    1\n"
    "Orientations:     \n"
    "  Portrait:       1\n"
    "  Landscape:      0\n"
    "  Inv Portrait:   1\n"
    "  Inv Landscape:  0\n"
    "Rotates:          1\n"
    "Velmor Lifecycle: 0\n";

// The output for the "plain" app, whose group sets no key: every text value is empty and every
// flag is 0, so each line stops right after its padded label.
const std::string empty_output =
    "Name:             \n"
    "Description:      \n"
    "Icon Path:        \n"
    "Splash:           \n"
    "  Title:          \n"
    "  Image:          \n"
    "  BG Color:       \n"
    "  Header Color:   \n"
    "  Footer Color:   \n"
    "  Show Header:    0\n"
    "Orientations:     \n"
    "  Portrait:       0\n"
    "  Landscape:      0\n"
    "  Inv Portrait:   0\n"
    "  Inv Landscape:  0\n"
    "Rotates:          0\n"
    "Velmor Lifecycle: 0\n";

// Runs the binary from the build directory, not from PATH, so every usage line the tests expect
// carries this full path.
class AppInfo : public ToolTest {
protected:
    std::string app_info() const { return std::string(KESTRUN_BUILD_DIR) + "/bin/app-info"; }
};

// Zero, two and three arguments each give the usage line and status 1. The empty call log shows
// the argument count is checked before the launch library is touched, even before AppID::find.
TEST_F(AppInfo, WrongArgumentCountPrintsUsageAndCallsNothing)
{
    use_double(full_scenario);
    for (const Lines& args : {Lines{}, Lines{"foo", "bar"}, Lines{"foo", "bar", "baz"}}) {
        expect_run(run(app_info(), args), "", "Usage: " + app_info() + " (appid)\n", 1);
    }
    EXPECT_EQ(call_log(), Lines{});
}

// find.foo resolves "foo" to pkg_foo_1.2, and empty() checks the result before the registry and
// the Application are made.
TEST_F(AppInfo, PrintsSeventeenLinesAndReleasesInfoBeforeApplication)
{
    use_double(full_scenario);
    expect_run(run(app_info(), {"foo"}), full_output, "", 0);

    Lines expected{
        "AppID::find(\"foo\")",
        "AppID[pkg_foo_1.2]::empty()",
        "Registry::getDefault()",
        "Application::create(pkg_foo_1.2, default)",
        "Application[pkg_foo_1.2]::info()",
        "Info[pkg_foo_1.2]::name()",
        "Info[pkg_foo_1.2]::description()",
        "Info[pkg_foo_1.2]::iconPath()",
    };
    // Splash is fetched again for each of its six lines (Title, Image, BG Color, Header Color,
    // Footer Color, Show Header), not once for all of them.
    expected.insert(expected.end(), 6, "Info[pkg_foo_1.2]::splash()");
    // Likewise, one orientations() call per orientation line.
    expected.insert(expected.end(), 4, "Info[pkg_foo_1.2]::orientations()");
    expected.insert(expected.end(),
                    {"Info[pkg_foo_1.2]::rotatesWindow()", "Info[pkg_foo_1.2]::lifecycle()",
                     "Info[pkg_foo_1.2]::~Info()", "Application[pkg_foo_1.2]::~Application()"});
    // Only a trailing registry destructor is dropped; any other extra call still fails the
    // comparison.
    Lines log = call_log();
    // The default registry lives until the process ends; its end is not the tool's doing.
    if (!log.empty() && log.back() == "Registry::~Registry()")
        log.pop_back();
    EXPECT_EQ(log, expected);
}

// "-x" starts with a dash yet is taken as an id: find.-x maps it to "plain", whose empty group
// yields empty_output.
TEST_F(AppInfo, EmptyAndFalseFieldsEndRightAfterTheirLabels)
{
    use_double(full_scenario);
    expect_run(run(app_info(), {"-x"}), empty_output, "", 0);
}

// With no find entry the lookup returns an empty id, logged as "AppID[]". The tool stops after
// empty() and quotes the argument as the user typed it, before any registry exists.
TEST_F(AppInfo, UnresolvedIdQuotesTheArgumentAndMakesNoRegistry)
{
    use_double(full_scenario);
    expect_run(run(app_info(), {"no such app"}), "", "Unable to find app for appid: no such app\n", 1);
    EXPECT_EQ(call_log(), (Lines{"AppID::find(\"no such app\")", "AppID[]::empty()"}));
}

// Four ways creation can fail: a thrown runtime_error, a thrown range_error, a null application,
// and a failing default registry. All four print the same line naming the argument "foo". The
// "secret" text never appears.
TEST_F(AppInfo, FailedCreationQuotesTheArgumentWithoutTheErrorText)
{
    const std::string scenarios[] = {
        "[AppID]\nfind.foo=pkg_foo_1.2\n[app pkg_foo_1.2]\nthrow.create=1 runtime_error secret\n",
        "[AppID]\nfind.foo=pkg_foo_1.2\n[app pkg_foo_1.2]\nthrow.create=1 range_error secret\n",
        "[AppID]\nfind.foo=pkg_foo_1.2\n[app pkg_foo_1.2]\ncreate=null\n",
        "[AppID]\nfind.foo=pkg_foo_1.2\n[registry]\nthrow.getDefault=1 runtime_error secret\n",
    };
    for (const auto& scenario : scenarios) {
        use_double(scenario);
        expect_run(run(app_info(), {"foo"}), "", "Unable to find application for AppID: foo\n", 1, scenario);
    }
}

// The key lands in pkg_foo_1.2's group because that group comes last in full_scenario. The third
// splash() call throws, so the lines from the first two (Title and Image) are already on stdout.
// Unlike a creation failure, the message names the resolved id.
TEST_F(AppInfo, MetadataFailureKeepsEarlierLinesAndNamesTheResolvedId)
{
    use_double(full_scenario + "throw.splash=3 runtime_error splash is gone\n");
    const RunResult r = run(app_info(), {"foo"});
    expect_run(r,
               "Name:             Foo Ü\n"
               "Description:      Does foo\n"
               "Icon Path:        /icons/foo.png\n"
               "Splash:           \n"
               "  Title:          Starting\n"
               "  Image:          /img/splash.png\n",
               "Unable to parse Application info for application 'pkg_foo_1.2': splash is gone\n", 1);
}

// A failure in info() itself prints nothing on stdout. The same holds for a null Info handle.
TEST_F(AppInfo, MetadataFailureFromInfoItselfOrTheLastFlag)
{
    use_double(full_scenario + "throw.info=1 runtime_error unreadable\n");
    RunResult r = run(app_info(), {"foo"});
    expect_run(r, "", "Unable to parse Application info for application 'pkg_foo_1.2': unreadable\n", 1);

    // An empty handle instead of the Info object fails the same way.
    use_double(full_scenario + "info=null\n");
    r = run(app_info(), {"foo"});
    // A null handle is reported as text, not dereferenced: the process ends normally.
    EXPECT_FALSE(r.signaled);
    expect_run(r, "",
               "Unable to parse Application info for application 'pkg_foo_1.2': Info object is nullptr\n", 1);

    // A derived error with an empty text, from the very last field.
    use_double(full_scenario + "throw.lifecycle=1 range_error\n");
    r = run(app_info(), {"foo"});
    // rfind finds the last label, so the substring holds the first sixteen lines. The empty error
    // text leaves the message ending in ": ".
    expect_run(r, full_output.substr(0, full_output.rfind("Velmor Lifecycle:")),
               "Unable to parse Application info for application 'pkg_foo_1.2': \n", 1);
}

// Errors the frame does not expect end in one line and status 1, never an abort.
TEST_F(AppInfo, UnexpectedErrorsEndInOneLineNotACoreDump)
{
    // Each message is expected after the program path and ": ". An int throw has no text, so it
    // gets a fixed message.
    const std::pair<std::string, std::string> cases[] = {
        {"[AppID]\nthrow.find=1 runtime_error lookup broke\n", "unexpected error: lookup broke"},
        {"[AppID]\nfind.foo=pkg_foo_1.2\nthrow.empty=1 logic_error bad id\n", "unexpected error: bad id"},
        // Before the guarded region even a runtime_error is not a lookup failure.
        {"[AppID]\nfind.foo=pkg_foo_1.2\nthrow.empty=1 runtime_error bad id\n", "unexpected error: bad id"},
        {full_scenario + "throw.create=1 logic_error not a runtime error\n",
         "unexpected error: not a runtime error"},
        {full_scenario + "throw.create=1 int\n", "unexpected error of unknown type"},
        {full_scenario + "throw.name=1 logic_error name broke\n", "unexpected error: name broke"},
    };
    // use_double replaces the scenario before each run, so the cases do not affect one another.
    for (const auto& [scenario, message] : cases) {
        use_double(scenario);
        const RunResult r = run(app_info(), {"foo"});
        EXPECT_FALSE(r.signaled) << scenario;
        // Status 1 and no stdout, not an abort: the error is caught above the lookup and metadata
        // handling.
        expect_run(r, "", app_info() + ": " + message + "\n", 1, scenario);
    }
}

// Through our own launch library, on desktop entries in private XDG directories.
class AppInfoInstalled : public AppInfo {};

// The real library reads desktop entries from XDG_DATA_DIRS. The id carries a version that the
// lookup must strip to find the example entry.
TEST_F(AppInfoInstalled, PrintsTheSampleEntry)
{
    env["XDG_DATA_DIRS"] = KESTRUN_EXAMPLES_DIR;
    const RunResult r = run(app_info(), {"org.velmor.sketch_sketch_2.1"});
    expect_run(r,
               "Name:             Sketch\n"
               "Description:      Draw quick sketches\n"
               "Icon Path:        /usr/share/icons/hicolor/scalable/apps/sketch.svg\n"
               "Splash:           \n"
               "  Title:          Sketch is starting\n"
               "  Image:          /usr/share/sketch/splash.png\n"
               "  BG Color:       #202020\n"
               "  Header Color:   #303030\n"
               "  Footer Color:   #101010\n"
               "  Show Header:    1\n"
               "Orientations:     \n"
               "  Portrait:       1\n"
               "  Landscape:      1\n"
               "  Inv Portrait:   0\n"
               "  Inv Landscape:  0\n"
               "Rotates:          1\n"
               "Velmor Lifecycle: 1\n",
               "", 0);
}

// Only the Name line is compared; "My Notes" proves the user's data directory is searched before
// the system one.
TEST_F(AppInfoInstalled, UserEntryShadowsSystemEntry)
{
    install_system_entry("notes", "[Desktop Entry]\nName=System Notes\nExec=true\n");
    install_user_entry("notes", "[Desktop Entry]\nName=My Notes\nExec=true\n");
    const RunResult r = run(app_info(), {"notes"});
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Name:             My Notes");
    EXPECT_EQ(r.status, 0);
}

// An entry without Exec, an id that climbs out of the applications directory, an absent entry, and
// a 5000-character id all fail the same way. Each failure quotes the id.
TEST_F(AppInfoInstalled, UnusableOrEscapingIdsAreNotFound)
{
    install_user_entry("noexec", "[Desktop Entry]\nName=No Exec\n");
    // Placed directly in the data home, one level above where entries are looked up, so only
    // "../escape" could reach it.
    write_file(data_home + "/escape.desktop", "[Desktop Entry]\nName=Outside\nExec=true\n");
    for (const std::string& id : Lines{"noexec", "../escape", "missing", std::string(5000, 'a')}) {
        expect_run(run(app_info(), {id}), "", "Unable to find app for appid: " + id + "\n", 1, id);
    }
}

TEST_F(AppInfoInstalled, MalformedFlagIsAMetadataFailure)
{
    // "maybe" is not a boolean, so the entry resolves but reading its info fails.
    install_user_entry("pkg_odd_1", "[Desktop Entry]\nName=Odd\nExec=true\nX-Velmor-Lifecycle=maybe\n");
    const RunResult r = run(app_info(), {"pkg_odd_1"});
    EXPECT_EQ(r.out, "");
    // rfind at position 0 succeeds only if the message starts with this prefix.
    EXPECT_EQ(r.err.rfind("Unable to parse Application info for application 'pkg_odd_1': ", 0), 0u) << r.err;
    // The library's own error text, which names the bad key, follows the prefix.
    EXPECT_NE(r.err.find("X-Velmor-Lifecycle"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 1);
}

}  // namespace
