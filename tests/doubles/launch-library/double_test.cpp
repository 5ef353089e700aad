// The scripted double checked on its own: the scenario lookups, throw counting
// and call-log lines that every black-box test of the tools relies on.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <velmor-kestrun/application-info.h>
#include <velmor-kestrun/application-instance.h>
#include <velmor-kestrun/registry.h>
#include <velmor-kestrun/velmor-kestrun.h>

using namespace velmor::kestrun;
using Lines = std::vector<std::string>;

namespace {

// Exercises the scripted launch-library double through its public C++ and C entry points. Each
// answer is checked against an INI scenario and each call against the lines appended to the call
// log. The fixture gives every test a fresh temporary directory, points VELMOR_KESTRUN_CALL_LOG at
// a file inside it and clears VELMOR_KESTRUN_SCENARIO, so a test that writes no scenario sees the
// empty one. scenario() writes INI text to a new file and points the variable at it, and
// log_lines() reads the log back one entry per line. Free helpers turn ids, pointers and handle
// lists into comparable strings, and run_main_loop drives the default GLib context for the
// observer tests.
class DoubleTest : public ::testing::Test {
protected:
    // Runs before each test body; a fatal ASSERT failure here stops the test before its body runs.
    void SetUp() override
    {
        // g_dir_make_tmp fills in the XXXXXX, so each test gets a directory of its own and logs
        // from different tests never mix.
        g_autofree gchar* made = g_dir_make_tmp("launch-double-XXXXXX", nullptr);
        ASSERT_NE(made, nullptr);
        dir_ = made;
        log_path_ = dir_ + "/calls.log";
        // TRUE overwrites whatever the environment already held, so the double appends to this
        // test's file only.
        g_setenv("VELMOR_KESTRUN_CALL_LOG", log_path_.c_str(), TRUE);
        // Without this, a scenario named by the surrounding environment would reach tests that set
        // none.
        g_unsetenv("VELMOR_KESTRUN_SCENARIO");
    }

    void TearDown() override
    {
        g_unsetenv("VELMOR_KESTRUN_CALL_LOG");
        g_unsetenv("VELMOR_KESTRUN_SCENARIO");
        // Only files made through scenario() are listed here; the log is removed separately
        // because a test may never have written it.
        for (const std::string& file : files_)
            g_remove(file.c_str());
        g_remove(log_path_.c_str());
        // g_rmdir removes only an empty directory, so the files above must go first.
        g_rmdir(dir_.c_str());
    }

    // Each scenario gets a file of its own: the double reads a scenario
    // again when the variable names another file.
    void scenario(const std::string& text)
    {
        // Named by how many scenarios this test has already written: the first call writes
        // scenario-0.ini, the second scenario-1.ini.
        const std::string path = dir_ + "/scenario-" + std::to_string(files_.size()) + ".ini";
        // A length of -1 makes GLib take the text up to its terminating NUL. A failing ASSERT here
        // returns only from this helper, not from the test.
        ASSERT_TRUE(g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr));
        files_.push_back(path);
        g_setenv("VELMOR_KESTRUN_SCENARIO", path.c_str(), TRUE);
    }

    // If the log was never created, the stream fails at once and the result is empty, which tests
    // compare against expected lines.
    Lines log_lines() const
    {
        Lines lines;
        std::ifstream in(log_path_);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    void clear_log() const { g_remove(log_path_.c_str()); }

    // dir_ is the temporary directory, log_path_ the call log inside it, and files_ the scenario
    // files TearDown deletes.
    std::string dir_;
    std::string log_path_;
    std::vector<std::string> files_;
};

// Joins package, name and version with '|' so that empty parts stay visible: an empty AppID gives
// "||" and a name-only one gives "|plain|".
std::string parts(const AppID& id)
{
    return id.package.value() + "|" + id.appname.value() + "|" + id.version.value();
}

// Produces the same %p text that the double writes for pointer arguments, so expected log lines
// can be built from real addresses.
std::string address(const void* pointer)
{
    g_autofree gchar* text = g_strdup_printf("%p", pointer);
    return text;
}

// Runs the default main context until done() or timeout_ms, whichever is first.
void run_main_loop(const std::function<bool()>& done, guint timeout_ms)
{
    // The flag lives on this stack frame. The timer has either fired or been removed before the
    // function returns, so the pointer never outlives it.
    bool timed_out = false;
    const guint timer = g_timeout_add(
        timeout_ms,
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            // A one-shot timer: returning G_SOURCE_REMOVE destroys the source right after it sets
            // the flag.
            return G_SOURCE_REMOVE;
        },
        &timed_out);
    // Each iteration may block until some source is ready; the timer guarantees a wake-up by the
    // deadline.
    while (!done() && !timed_out)
        g_main_context_iteration(nullptr, TRUE);
    // After a timeout the source is already gone, and removing it a second time would make GLib
    // warn about an unknown id.
    if (!timed_out)
        g_source_remove(timer);
}

TEST_F(DoubleTest, AppIdLookupsFollowTheScenario)
{
    // Keys after find. are the exact name passed. Discover keys join the given strings with spaces
    // and leave out wildcard arguments.
    scenario(
        "[AppID]\n"
        "find.foo=pkg_foo_1.2\n"
        "find.-x=plain\n"
        "discover.pkg=pkg_first_2\n"
        "discover.pkg app=pkg_app_3\n"
        "discover.pkg app 1.0=pkg_app_1.0\n");

    EXPECT_EQ(parts(AppID::find("foo")), "pkg|foo|1.2");
    // A scenario value without underscores becomes a name-only id.
    EXPECT_EQ(parts(AppID::find("-x")), "|plain|");
    // A name that has no key gives an empty id.
    EXPECT_EQ(parts(AppID::find("unknown")), "||");
    EXPECT_EQ(parts(AppID::discover("pkg", AppID::ApplicationWildcard::LastInName,
                                    AppID::VersionWildcard::Highest)),
              "pkg|first|2");
    EXPECT_EQ(parts(AppID::discover("pkg", "app", AppID::VersionWildcard::Highest)), "pkg|app|3");
    EXPECT_EQ(parts(AppID::discover("pkg", "app", "1.0")), "pkg|app|1.0");
    EXPECT_EQ(parts(AppID::discover("pkg", "app", "2.0")), "||");

    // Enum arguments are logged as integers: LastInName appears as 1 and Highest as 0.
    EXPECT_EQ(log_lines(), (Lines{
                               "AppID::find(\"foo\")",
                               "AppID::find(\"-x\")",
                               "AppID::find(\"unknown\")",
                               "AppID::discover(\"pkg\", 1, 0)",
                               "AppID::discover(\"pkg\", \"app\", 0)",
                               "AppID::discover(\"pkg\", \"app\", \"1.0\")",
                               "AppID::discover(\"pkg\", \"app\", \"2.0\")",
                           }));
}

TEST_F(DoubleTest, AppIdValueOperationsAndTheIdRule)
{
    // Construction leaves no log line; the conversions and empty() calls below do.
    const AppID full(AppID::Package("pkg"), AppID::AppName("foo"), AppID::Version("1"));
    const AppID plain(AppID::Package(), AppID::AppName("plain"), AppID::Version());
    EXPECT_EQ(static_cast<std::string>(full), "pkg_foo_1");
    EXPECT_EQ(static_cast<std::string>(plain), "plain");
    EXPECT_EQ(static_cast<std::string>(AppID()), "");
    EXPECT_FALSE(full.empty());
    EXPECT_TRUE(AppID().empty());

    // Valid means exactly three non-empty parts separated by underscores. Each listed text breaks
    // that rule either by its part count or by an empty part.
    EXPECT_TRUE(AppID::valid("a_b_c"));
    for (const char* text : {"", "a_b", "a_b_c_d", "_b_c", "a__c", "a_b_"})
        EXPECT_FALSE(AppID::valid(text)) << text;
    EXPECT_EQ(parts(AppID::parse("pkg_foo_1.2")), "pkg|foo|1.2");
    // Parsing text that is not a valid id yields the empty id instead of throwing.
    EXPECT_EQ(parts(AppID::parse("pkg_foo")), "||");

    const Lines lines = log_lines();
    // Only the first five lines and the last one are checked, so the test does not depend on
    // whether valid() itself logs.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 5), (Lines{
                                                           "AppID[pkg_foo_1]::operator std::string()",
                                                           "AppID[plain]::operator std::string()",
                                                           "AppID[]::operator std::string()",
                                                           "AppID[pkg_foo_1]::empty()",
                                                           "AppID[]::empty()",
                                                       }));
    EXPECT_EQ(lines.back(), "AppID::parse(\"pkg_foo\")");
}

TEST_F(DoubleTest, ApplicationCreateGivesObjectNullOrThrows)
{
    scenario(
        "[app pkg_obj_1]\n"
        "create=object\n"
        "[app pkg_null_1]\n"
        "create=null\n"
        "[app pkg_flaky_1]\n"
        "throw.create=2 runtime_error no such app\n");
    const auto registry = Registry::getDefault();

    // create=object returns a live object whose appId is the parsed id.
    auto app = Application::create(AppID::parse("pkg_obj_1"), registry);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(parts(app->appId()), "pkg|obj|1");
    EXPECT_EQ(Application::create(AppID::parse("pkg_null_1"), registry), nullptr);

    const AppID flaky = AppID::parse("pkg_flaky_1");
    // A group without a create key still yields an object. throw.create=2 counts calls: the first
    // and third calls succeed, only the second throws, and the rest of the value becomes what().
    EXPECT_NE(Application::create(flaky, registry), nullptr);
    try {
        Application::create(flaky, registry);
        ADD_FAILURE() << "the second create did not throw";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "no such app");
    }
    EXPECT_NE(Application::create(flaky, registry), nullptr);

    try {
        Application::create(AppID::parse("pkg_none_1"), registry);
        ADD_FAILURE() << "an id without a group did not throw";
    } catch (const std::runtime_error& error) {
        // An id without an [app ...] group makes create throw a runtime_error that names the id.
        EXPECT_STREQ(error.what(), "no application pkg_none_1 in the scenario");
    }
}

TEST_F(DoubleTest, ThrowsCountCallsPerObjectAndOperation)
{
    scenario(
        "[app pkg_foo_1]\n"
        "throw.splash=3 runtime_error splash broken\n"
        "throw.lifecycle=* runtime_error never\n");
    auto app = Application::create(AppID::parse("pkg_foo_1"), Registry::getDefault());
    auto first = app->info();
    // The splash count is kept per Info and per operation. The call here is the first, the one
    // below is the second, the third throws, and the fourth is past the count and returns
    // normally.
    first->splash();
    first->name();  // another operation does not advance the splash count
    first->splash();
    EXPECT_THROW(first->splash(), std::runtime_error);
    EXPECT_NO_THROW(first->splash());

    // A new Info starts counting afresh.
    auto second = app->info();
    EXPECT_NO_THROW(second->splash());
    EXPECT_NO_THROW(second->splash());
    EXPECT_THROW(second->splash(), std::runtime_error);

    // A '*' in place of a count makes every call throw.
    for (int call = 0; call < 3; ++call)
        EXPECT_THROW(first->lifecycle(), std::runtime_error);
}

TEST_F(DoubleTest, ExceptionKindsAreTheScriptedOnes)
{
    scenario(
        "[app pkg_foo_1]\n"
        "throw.name=1 range_error out of range\n"
        "throw.description=1 logic_error broken lookup\n"
        "throw.iconPath=1 int\n"
        "throw.genericName=1 runtime_error\n");
    auto info = Application::create(AppID::parse("pkg_foo_1"), Registry::getDefault())->info();

    try {
        info->name();
        ADD_FAILURE() << "name did not throw";
    } catch (const std::runtime_error& error) {
        // range_error derives from runtime_error, so this handler catches it; the cast checks the
        // concrete kind.
        EXPECT_NE(dynamic_cast<const std::range_error*>(&error), nullptr);
        EXPECT_STREQ(error.what(), "out of range");
    }

    bool caught_as_runtime_error = false;
    try {
        // logic_error is not a runtime_error, so the inner handler must miss it and the flag stays
        // false.
        try {
            info->description();
        } catch (const std::runtime_error&) {
            caught_as_runtime_error = true;
        }
        ADD_FAILURE() << "description did not throw a logic_error";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "broken lookup");
    }
    EXPECT_FALSE(caught_as_runtime_error);

    try {
        info->iconPath();
        ADD_FAILURE() << "iconPath did not throw";
    } catch (int value) {
        // The int kind throws the integer 42 and takes no text.
        EXPECT_EQ(value, 42);
    }

    try {
        info->genericName();
        ADD_FAILURE() << "genericName did not throw";
    } catch (const std::runtime_error& error) {
        // A kind given without text yields an empty what().
        EXPECT_STREQ(error.what(), "");
    }
}

TEST_F(DoubleTest, CallLogNamesEveryCallAndDestructor)
{
    scenario(
        "[registry]\n"
        "running=pkg_foo_1\n"
        "[app pkg_foo_1]\n"
        "name=Foo\n"
        "instances=i1\n"
        "[instance i1]\n"
        "primary-pid=1234\n"
        "[helper-type push]\n");
    // Values made with the constructor are not calls and leave no line.
    const AppID id(AppID::Package("pkg"), AppID::AppName("foo"), AppID::Version("1"));
    {
        // A registry built directly is logged as private; one from getDefault is logged as
        // default.
        auto own = std::make_shared<Registry>();
        // Called without a registry, runningApps uses the default one, and getDefault is logged
        // just before it.
        auto running = Registry::runningApps();
        Registry::installedApps(own);
        auto shared = Registry::getDefault();
        auto app = Application::create(id, shared);
        app->appId();
        // The Info handle here is a temporary, so its destructor line follows name() at once.
        app->info()->name();
        auto instances = app->instances();
        instances.at(0)->primaryPid();
        instances.at(0)->stop();
        // Clearing the vector drops the only Instance, so its destructor is logged before the
        // helper calls.
        instances.clear();
        auto helper = Helper::create(Helper::Type("push"), id, own);
        // The launched instance is discarded, so its destructor line comes right after launch.
        helper->launch({});
        velmor_kestrun_start_application("pkg_foo_1", nullptr);
        const gchar* uris[] = {"a b", "c\"d", nullptr};
        // The array is logged in brackets with each URI C-escaped, so the quote inside c"d appears
        // as \".
        velmor_kestrun_start_application("pkg_foo_1", uris);
    }

    // The closing destructors run in reverse order of declaration: helper, app, the Application
    // held by running, then own. The default registry logs no destructor inside the block.
    EXPECT_EQ(log_lines(), (Lines{
                               "Registry::Registry()",
                               "Registry::getDefault()",
                               "Registry::runningApps(default)",
                               "Registry::installedApps(private)",
                               "Registry::getDefault()",
                               "Application::create(pkg_foo_1, default)",
                               "Application[pkg_foo_1]::appId()",
                               "Application[pkg_foo_1]::info()",
                               "Info[pkg_foo_1]::name()",
                               "Info[pkg_foo_1]::~Info()",
                               "Application[pkg_foo_1]::instances()",
                               "Instance[i1]::primaryPid()",
                               "Instance[i1]::stop()",
                               "Instance[i1]::~Instance()",
                               "Helper::create(\"push\", pkg_foo_1, private)",
                               "Helper[pkg_foo_1]::launch(0 urls)",
                               "Helper::Instance[launched]::~Instance()",
                               "velmor_kestrun_start_application(\"pkg_foo_1\", NULL)",
                               "velmor_kestrun_start_application(\"pkg_foo_1\", [\"a b\", \"c\\\"d\"])",
                               "Helper[pkg_foo_1]::~Helper()",
                               "Application[pkg_foo_1]::~Application()",
                               "Application[pkg_foo_1]::~Application()",
                               "Registry::~Registry()",
                           }));
}

TEST_F(DoubleTest, RegistryListsAndInstancesFollowTheScenario)
{
    scenario(
        "[registry]\n"
        "running=pkg_foo_1.2;plain      # annotated as in the README\n"
        "installed=plain\n"
        "[helper-type push]\n"
        "running=pkg_foo_1.2;pkg_foo_1.2;plain\n"
        "[app pkg_foo_1.2]\n"
        "instances=i1;i2;i3\n"
        "[instance i1]\n"
        "primary-pid=1234\n"
        "pids=1234;1240;1241\n"
        "[instance i2]\n"
        "throw.stop=1 runtime_error cannot stop\n");

    Lines ids;
    for (const auto& app : Registry::runningApps())
        ids.push_back(app->appId().appname);
    EXPECT_EQ(ids, (Lines{"foo", "plain"}));
    EXPECT_EQ(Registry::installedApps().size(), 1u);
    // Duplicate ids in a helper list are kept, which gives three entries.
    EXPECT_EQ(Registry::runningHelpers(Helper::Type("push")).size(), 3u);
    // A helper type with no group yields an empty list.
    EXPECT_TRUE(Registry::runningHelpers(Helper::Type("other")).empty());

    auto app = Application::create(AppID::parse("pkg_foo_1.2"), Registry::getDefault());
    auto instances = app->instances();
    ASSERT_EQ(instances.size(), 3u);
    EXPECT_EQ(instances[0]->instanceId(), "i1");
    EXPECT_EQ(instances[0]->primaryPid(), 1234);
    EXPECT_EQ(instances[0]->pids(), (std::vector<pid_t>{1234, 1240, 1241}));
    EXPECT_TRUE(instances[0]->hasPid(1241));
    EXPECT_FALSE(instances[0]->hasPid(99));
    // i2 has no primary-pid key and reports 0. i3 has no group at all, yet stops normally below.
    EXPECT_EQ(instances[1]->primaryPid(), 0);

    EXPECT_NO_THROW(instances[0]->stop());
    EXPECT_THROW(instances[1]->stop(), std::runtime_error);
    EXPECT_NO_THROW(instances[2]->stop());

    // findInstance matches any pid in the pids list, not only the primary one.
    auto found = app->findInstance(1240);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->instanceId(), "i1");
    EXPECT_EQ(app->findInstance(99), nullptr);

    // Application objects for ids without a group still answer appId.
    auto plain = Registry::runningApps().back();
    EXPECT_EQ(parts(plain->appId()), "|plain|");
    EXPECT_TRUE(plain->instances().empty());
}

// Which handles of a list hold an object: "o" for one, "-" for an empty handle.
template <typename Handles>
std::string held(const Handles& handles)
{
    std::string text;
    // Works for any list whose handles test as bool; the lists here hold shared pointers.
    for (const auto& handle : handles)
        text += handle ? "o" : "-";
    return text;
}

TEST_F(DoubleTest, NullItemsAndInfoNullHandOutEmptyHandles)
{
    scenario(
        "[registry]\n"
        "running=NULL;plain\n"
        "installed=plain;NULL\n"
        "[helper-type push]\n"
        "running=pkg_foo_1;NULL\n"
        "instances.pkg_foo_1=NULL;h1\n"
        "[app pkg_foo_1]\n"
        "info=null\n"
        "instances=i1;NULL\n"
        "[app pkg_bar_1]\n"
        "info=object\n");
    // A NULL entry yields an empty handle at its position, so "NULL;plain" reads as "-o".
    EXPECT_EQ(held(Registry::runningApps()), "-o");
    EXPECT_EQ(held(Registry::installedApps()), "o-");
    const auto helpers = Registry::runningHelpers(Helper::Type("push"));
    EXPECT_EQ(held(helpers), "o-");
    EXPECT_EQ(held(helpers.front()->instances()), "-o");
    const auto app = Application::create(AppID::parse("pkg_foo_1"), Registry::getDefault());
    EXPECT_EQ(held(app->instances()), "o-");
    // info=null makes info() return an empty handle, while info=object returns an object.
    EXPECT_EQ(app->info(), nullptr);
    EXPECT_NE(Application::create(AppID::parse("pkg_bar_1"), Registry::getDefault())->info(), nullptr);
}

TEST_F(DoubleTest, InfoFieldsAndDefaults)
{
    scenario(
        "[app pkg_foo_1]\n"
        "name=Foo\n"
        "splash-background-color=#102030\n"
        "splash-show-header=true\n"
        "landscape=true\n"
        "rotates-window=true\n");
    auto info = Application::create(AppID::parse("pkg_foo_1"), Registry::getDefault())->info();
    // Keys left out of the group give empty strings and false, as description, title, portrait and
    // lifecycle show.
    EXPECT_EQ(info->name().value(), "Foo");
    EXPECT_EQ(info->description().value(), "");
    const auto splash = info->splash();
    EXPECT_EQ(splash.backgroundColor.value(), "#102030");
    EXPECT_EQ(splash.title.value(), "");
    EXPECT_TRUE(splash.showHeader.value());
    const auto orientations = info->orientations();
    EXPECT_TRUE(orientations.landscape);
    EXPECT_FALSE(orientations.portrait);
    EXPECT_TRUE(info->rotatesWindow().value());
    EXPECT_FALSE(info->lifecycle().value());
}

TEST_F(DoubleTest, ProceduralHelperListingsAndStops)
{
    scenario(
        "[helpers push]\n"
        "apps=pkg_foo_1.2;plain\n"
        "instances.pkg_foo_1.2=i1;i2;i3\n"
        "null-instances=plain\n"
        "fail-stop=plain\n"
        "fail-stop.pkg_foo_1.2=i2\n"
        "[helpers empty]\n"
        "apps=\n"
        "[helpers keyless]\n"
        "fail-stop=x\n");

    // The C functions read the [helpers ...] groups, which are separate from the [helper-type ...]
    // groups the C++ registry uses.
    g_auto(GStrv) apps = velmor_kestrun_list_helpers("push");
    ASSERT_NE(apps, nullptr);
    EXPECT_EQ(Lines(apps, apps + g_strv_length(apps)), (Lines{"pkg_foo_1.2", "plain"}));
    g_auto(GStrv) none = velmor_kestrun_list_helpers("empty");
    ASSERT_NE(none, nullptr);
    // An empty apps value gives an empty non-null array. A group without an apps key, or no group
    // at all, gives NULL.
    EXPECT_EQ(g_strv_length(none), 0u);
    EXPECT_EQ(velmor_kestrun_list_helpers("keyless"), nullptr);
    EXPECT_EQ(velmor_kestrun_list_helpers("absent"), nullptr);

    g_auto(GStrv) instances = velmor_kestrun_list_helper_instances("push", "pkg_foo_1.2");
    ASSERT_NE(instances, nullptr);
    EXPECT_EQ(Lines(instances, instances + g_strv_length(instances)), (Lines{"i1", "i2", "i3"}));
    g_auto(GStrv) no_instances = velmor_kestrun_list_helper_instances("push", "other");
    ASSERT_NE(no_instances, nullptr);
    EXPECT_EQ(g_strv_length(no_instances), 0u);
    // Apps listed under null-instances get NULL; apps with no instances key get an empty array.
    EXPECT_EQ(velmor_kestrun_list_helper_instances("push", "plain"), nullptr);

    EXPECT_TRUE(velmor_kestrun_stop_helper("push", "pkg_foo_1.2"));
    // fail-stop lists apps whose stop returns false; fail-stop.<app> lists the instances of that
    // app whose stop fails.
    EXPECT_FALSE(velmor_kestrun_stop_helper("push", "plain"));
    EXPECT_TRUE(velmor_kestrun_stop_multiple_helper("push", "pkg_foo_1.2", "i1"));
    EXPECT_FALSE(velmor_kestrun_stop_multiple_helper("push", "pkg_foo_1.2", "i2"));

    const Lines lines = log_lines();
    // One line per call: four list_helpers, three list_helper_instances and four stops, so the
    // first instances call is at index 4 and the last stop at index 10.
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0], "velmor_kestrun_list_helpers(\"push\")");
    EXPECT_EQ(lines[4], "velmor_kestrun_list_helper_instances(\"push\", \"pkg_foo_1.2\")");
    EXPECT_EQ(lines[10], "velmor_kestrun_stop_multiple_helper(\"push\", \"pkg_foo_1.2\", \"i2\")");
}

TEST_F(DoubleTest, ProceduralAppIdParseFillsOnlyWhatIsAsked)
{
    // Outputs that parse fills are freed by g_autofree at scope exit. Here the name output is
    // passed as null and left unfilled.
    g_autofree gchar* package = nullptr;
    g_autofree gchar* version = nullptr;
    EXPECT_TRUE(velmor_kestrun_app_id_parse("pkg_foo_1.2", &package, nullptr, &version));
    EXPECT_STREQ(package, "pkg");
    EXPECT_STREQ(version, "1.2");

    // None of the failing parses writes to the output, so it stays null and needs no freeing.
    gchar* untouched = nullptr;
    EXPECT_FALSE(velmor_kestrun_app_id_parse("pkg_foo", &untouched, nullptr, nullptr));
    EXPECT_FALSE(velmor_kestrun_app_id_parse("a_b_c_d", &untouched, nullptr, nullptr));
    EXPECT_FALSE(velmor_kestrun_app_id_parse(nullptr, &untouched, nullptr, nullptr));
    EXPECT_EQ(untouched, nullptr);

    const Lines lines = log_lines();
    ASSERT_EQ(lines.size(), 4u);
    // Pointer arguments are logged as %p text, and the null ones appear as (nil), the way %p
    // prints them here.
    EXPECT_EQ(lines[0], "velmor_kestrun_app_id_parse(\"pkg_foo_1.2\", " + address(&package) + ", (nil), "
                            + address(&version) + ")");
    EXPECT_EQ(lines[3], "velmor_kestrun_app_id_parse(NULL, " + address(&untouched) + ", (nil), (nil))");
}

// Collects the reports one registration receives, so two registrations of the same callback can be
// told apart by their data pointer.
struct Reports {
    Lines seen;
};

void on_started(const gchar* appid, gpointer data)
{
    static_cast<Reports*>(data)->seen.push_back(std::string("started ") + appid);
}

void on_focus(const gchar* appid, gpointer data)
{
    static_cast<Reports*>(data)->seen.push_back(std::string("focus ") + appid);
}

void on_failed(const gchar* appid, VelmorKestrunAppFailed failure, gpointer data)
{
    // The failure kind is recorded as its integer value.
    static_cast<Reports*>(data)->seen.push_back("failed " + std::string(appid) + " "
                                                + std::to_string(static_cast<int>(failure)));
}

TEST_F(DoubleTest, ObserverEventsArriveOnTheMainLoopUntilDeleted)
{
    scenario(
        "[start]\n"
        "result=true\n"
        "events=10 failed other_app;20 started pkg_foo_1.2;20 focus pkg_foo_1.2\n");
    Reports reports;
    Reports bystander;
    // bystander registers the same on_started with other data, to show that deletion matches both
    // the callback and the data.
    ASSERT_TRUE(velmor_kestrun_observer_add_app_started(on_started, &reports));
    ASSERT_TRUE(velmor_kestrun_observer_add_app_focus(on_focus, &reports));
    ASSERT_TRUE(velmor_kestrun_observer_add_app_failed(on_failed, &reports));
    ASSERT_TRUE(velmor_kestrun_observer_add_app_started(on_started, &bystander));

    // Nothing is reported before the loop runs.
    ASSERT_TRUE(velmor_kestrun_start_application("pkg_foo_1.2", nullptr));
    EXPECT_TRUE(reports.seen.empty());
    // Waits until all three scripted events arrive, or until two seconds pass.
    run_main_loop([&] { return reports.seen.size() >= 3; }, 2000);
    // Events arrive in the order they are listed in the events entry, each entry giving a number,
    // a kind and an app id; the failure value reported is 1.
    EXPECT_EQ(reports.seen, (Lines{"failed other_app 1", "started pkg_foo_1.2", "focus pkg_foo_1.2"}));
    EXPECT_EQ(bystander.seen, (Lines{"started pkg_foo_1.2"}));

    // Deleted after the start but before the report: it must not be called.
    reports.seen.clear();
    ASSERT_TRUE(velmor_kestrun_start_application("pkg_foo_1.2", nullptr));
    EXPECT_TRUE(velmor_kestrun_observer_delete_app_started(on_started, &reports));
    // The second delete finds no registration left and returns false.
    EXPECT_FALSE(velmor_kestrun_observer_delete_app_started(on_started, &reports));
    run_main_loop([&] { return reports.seen.size() >= 2 && bystander.seen.size() >= 2; }, 2000);
    // Runs the loop a little longer so that a late call to the deleted observer would still show
    // up.
    run_main_loop([] { return false; }, 50);
    EXPECT_EQ(reports.seen, (Lines{"failed other_app 1", "focus pkg_foo_1.2"}));
    // The bystander received one started report for each of the two starts.
    EXPECT_EQ(bystander.seen.size(), 2u);

    // Removes the remaining registrations so that no callback keeps pointers to these stack
    // objects after the test.
    EXPECT_TRUE(velmor_kestrun_observer_delete_app_focus(on_focus, &reports));
    EXPECT_TRUE(velmor_kestrun_observer_delete_app_failed(on_failed, &reports));
    EXPECT_TRUE(velmor_kestrun_observer_delete_app_started(on_started, &bystander));
}

TEST_F(DoubleTest, RefusedStartReportsNothing)
{
    scenario(
        "[start]\n"
        "result=false\n"
        "events=0 started pkg_foo_1.2\n");
    Reports reports;
    velmor_kestrun_observer_add_app_started(on_started, &reports);
    // result=false makes the start return false and schedule none of the events.
    EXPECT_FALSE(velmor_kestrun_start_application("pkg_foo_1.2", nullptr));
    run_main_loop([] { return false; }, 50);
    EXPECT_TRUE(reports.seen.empty());
    velmor_kestrun_observer_delete_app_started(on_started, &reports);
}

TEST_F(DoubleTest, MalformedScenarioIsReportedAndIgnored)
{
    scenario(
        "[app pkg_foo_1]\n"
        "throw.create=x runtime_error bad count\n"
        "throw.appId=1 no_such_kind text\n"
        "throw.info=1 runtime_error fine\n");
    testing::internal::CaptureStderr();
    auto app = Application::create(AppID::parse("pkg_foo_1"), Registry::getDefault());
    EXPECT_NO_THROW(app->appId());
    EXPECT_THROW(app->info(), std::runtime_error);
    const std::string problems = testing::internal::GetCapturedStderr();
    // Exactly one warning for each bad throw entry, the non-numeric count and the unknown kind.
    // Both entries are ignored, while throw.info still throws.
    EXPECT_EQ(std::count(problems.begin(), problems.end(), '\n'), 2) << problems;
    EXPECT_NE(problems.find("launch double: "), std::string::npos) << problems;
    EXPECT_NE(problems.find("throw.create"), std::string::npos) << problems;
    EXPECT_NE(problems.find("no_such_kind"), std::string::npos) << problems;

    // The group header lacks its closing bracket, so the file cannot be parsed and lookups see the
    // empty scenario.
    scenario("[AppID\nfind.foo=pkg_foo_1\n");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(AppID::find("foo").empty());
    const std::string unreadable = testing::internal::GetCapturedStderr();
    // rfind from position 0 returns 0 only when the text starts with the prefix.
    EXPECT_EQ(unreadable.rfind("launch double: cannot read scenario ", 0), 0u) << unreadable;
    EXPECT_EQ(std::count(unreadable.begin(), unreadable.end(), '\n'), 1) << unreadable;

    // A scenario that does not exist is the empty one, and says nothing.
    g_setenv("VELMOR_KESTRUN_SCENARIO", (dir_ + "/missing.ini").c_str(), TRUE);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(AppID::find("foo").empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(DoubleTest, CallLogIsWrittenBeforeTheProcessEnds)
{
    // The child makes two calls and leaves with _exit, which skips stdio flushing and atexit
    // handlers; the parent then reads the log it left.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        AppID::find("first");
        AppID::find("second");
        _exit(0);  // no flushing of any buffer
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Both lines are present because the double opens, writes and closes the log for each line on
    // its own.
    EXPECT_EQ(log_lines(), (Lines{"AppID::find(\"first\")", "AppID::find(\"second\")"}));
}

}  // namespace
