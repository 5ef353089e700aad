// Helper types from their definition files, and helper instances started,
// listed and stopped through both interfaces.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <thread>

#include <velmor-kestrun/registry.h>
#include <velmor-kestrun/velmor-kestrun.h>

#include "test-environment.h"

using test_env::DataDir;
using test_env::error_of;
using test_env::wait_until;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using velmor::kestrun::AppID;
using velmor::kestrun::Helper;
using velmor::kestrun::Registry;

namespace {

// Builds a Helper for a type and an application through the default registry, with "long-sleep" as
// the application unless one is given. AppID::find yields an empty id for an application that is
// not installed, which create then refuses.
std::shared_ptr<Helper> helper(const std::string& type, const std::string& app = "long-sleep")
{
    return Helper::create(Helper::Type(type), AppID::find(app), Registry::getDefault());
}

// Keeps the ids in the order the library returned the instances, so ElementsAre checks that order
// as well as which ids are present.
std::vector<std::string> ids_of(const std::vector<std::shared_ptr<Helper::Instance>>& instances)
{
    std::vector<std::string> ids;
    for (const auto& instance : instances)
        ids.push_back(instance->instanceId());
    return ids;
}

// Takes a vector from the procedural interface; nullptr stays visible as a
// single "(null)" entry.
std::vector<std::string> take(gchar** strv)
{
    // The procedural list calls answer refused input with nullptr. Turning that into one "(null)"
    // entry makes an IsEmpty or ElementsAre check fail visibly instead of reading through a null
    // pointer.
    if (strv == nullptr)
        return {"(null)"};
    // g_strv_length counts up to the terminating NULL, and each string is copied into the vector
    // before g_strfreev releases the array and its strings.
    std::vector<std::string> values(strv, strv + g_strv_length(strv));
    g_strfreev(strv);
    return values;
}

}  // namespace

// The tests below rely on "sleeper" allowing several instances and "lone-sleeper" only one, both
// for either installed application.
class Helpers : public test_env::RunningTest {
protected:
    void SetUp() override
    {
        RunningTest::SetUp();
        test_env::install_example(DataDir::System1, "applications/long-sleep.desktop");
        test_env::install_example(DataDir::System1, "applications/clock.desktop");
        test_env::install_example(DataDir::System1, "velmor-kestrun/helpers/sleeper.helper");
        test_env::install_example(DataDir::System1, "velmor-kestrun/helpers/lone-sleeper.helper");
    }
};

TEST_F(Helpers, CreateThrowsForUnknownOrUnsafeTypesAndApplications)
{
    EXPECT_EQ(error_of([] { helper("nothing"); }), "Unknown helper type 'nothing'");
    // Reachable through a path in the type, and never read that way.
    test_env::write_helper(DataDir::User, "../escape", "[Helper]\nExec=sleep 600\n");
    // Nor is a type that is not UTF-8, though its file exists: records could not hold it.
    test_env::write_helper(DataDir::User, "caf\xe9", "[Helper]\nExec=sleep 600\n");
    // "../escape" and the non-UTF-8 name were just written as files, so these refusals come from
    // checking the type string itself, not from a missing file. The other entries cover an empty
    // name, a leading dot, a slash, a newline and a 5000-character name.
    for (const std::string& type :
         {std::string("../escape"), std::string(""), std::string(".hidden"), std::string("a/b"),
          std::string("x\n"), std::string(5000, 'x'), std::string("caf\xe9")}) {
        SCOPED_TRACE(type);
        EXPECT_THAT(error_of([&type] { helper(type); }), HasSubstr("Invalid helper type"));
    }
    // A file without Exec defines nothing.
    test_env::write_helper(DataDir::User, "noexec", "[Helper]\nMultipleInstances=true\n");
    // A file that exists but has no Exec is reported exactly like a type with no file at all.
    EXPECT_EQ(error_of([] { helper("noexec"); }), "Unknown helper type 'noexec'");
    // write_helper returns the path it wrote, so the expected message can name that file. "maybe"
    // is no boolean, so the error names both the key and the file.
    const std::string broken = test_env::write_helper(DataDir::User, "broken",
                                                      "[Helper]\nExec=sleep 600\nMultipleInstances=maybe\n");
    EXPECT_THAT(error_of([] { helper("broken"); }), HasSubstr("'MultipleInstances' in '" + broken + "'"));

    // AppID::find gives an empty id for an application that is not installed, and create reports
    // it as empty rather than as unknown.
    EXPECT_EQ(error_of([] { helper("sleeper", "no-such-app"); }), "Empty application id");
    // A well-formed id made by parse, with no lookup, reaches the installed check and gets a
    // message of its own.
    EXPECT_EQ(error_of([] {
                  Helper::create(Helper::Type("sleeper"), AppID::parse("pkg_none_1"), Registry::getDefault());
              }),
              "Application 'pkg_none_1' is not installed");
    EXPECT_EQ(helper("sleeper")->appId(), AppID::find("long-sleep"));
    EXPECT_FALSE(helper("sleeper")->hasInstances());
}

TEST_F(Helpers, TwoInstancesOfAMultipleInstanceTypeAreListedAndStoppedOneByOne)
{
    // Two launches of a multiple-instance type start two instances. The launch under "clock" adds
    // a second application running the same type, so the listings below have two entries.
    const auto sleeper = helper("sleeper");
    const auto first = sleeper->launch({});
    const auto second = sleeper->launch({});
    helper("sleeper", "clock")->launch({});
    ASSERT_NE(first->instanceId(), second->instanceId());
    EXPECT_TRUE(first->isRunning());
    EXPECT_TRUE(second->isRunning());

    // One Helper for each application running the type, with "clock" first and "long-sleep"
    // second. The long-sleep helper lists its instances in launch order.
    const auto running = Registry::runningHelpers(Helper::Type("sleeper"));
    ASSERT_EQ(running.size(), 2u);
    EXPECT_EQ(running.front()->appId(), AppID::find("clock"));
    EXPECT_EQ(running.back()->appId(), AppID::find("long-sleep"));
    EXPECT_THAT(ids_of(running.back()->instances()), ElementsAre(first->instanceId(), second->instanceId()));
    EXPECT_TRUE(Registry::runningHelpers(Helper::Type("lone-sleeper")).empty());
    // A helper's instances are not its application's.
    EXPECT_TRUE(Registry::runningApps().empty());

    EXPECT_THAT(take(velmor_kestrun_list_helpers("sleeper")), ElementsAre("clock", "long-sleep"));
    EXPECT_THAT(take(velmor_kestrun_list_helper_instances("sleeper", "long-sleep")),
                ElementsAre(first->instanceId(), second->instanceId()));

    EXPECT_TRUE(velmor_kestrun_stop_multiple_helper("sleeper", "long-sleep", first->instanceId().c_str()));
    // stop returns before the process has ended, so the state is polled instead of being checked
    // at once.
    EXPECT_TRUE(wait_until([&first] { return !first->isRunning(); }));
    EXPECT_TRUE(second->isRunning());
    EXPECT_THAT(take(velmor_kestrun_list_helper_instances("sleeper", "long-sleep")),
                ElementsAre(second->instanceId()));
    // Each call returns false: an instance that has already stopped, a live instance asked for
    // under the wrong application, and an id that is really a path.
    EXPECT_FALSE(velmor_kestrun_stop_multiple_helper("sleeper", "long-sleep", first->instanceId().c_str()));
    EXPECT_FALSE(velmor_kestrun_stop_multiple_helper("sleeper", "clock", second->instanceId().c_str()));
    EXPECT_FALSE(velmor_kestrun_stop_multiple_helper("sleeper", "long-sleep", "../../lock"));

    EXPECT_TRUE(velmor_kestrun_stop_multiple_helper("sleeper", "long-sleep", second->instanceId().c_str()));
    EXPECT_TRUE(wait_until([&second] { return !second->isRunning(); }));
    EXPECT_THAT(take(velmor_kestrun_list_helpers("sleeper")), ElementsAre("clock"));
    EXPECT_THAT(take(velmor_kestrun_list_helper_instances("sleeper", "long-sleep")), IsEmpty());
    // Nothing of this type runs for long-sleep any more, so a stop of the whole pair finds nothing
    // to stop.
    EXPECT_FALSE(velmor_kestrun_stop_helper("sleeper", "long-sleep"));
}

TEST_F(Helpers, ASingleInstanceTypeRunsOnceAndIsStoppedAsAWhole)
{
    const auto lone = helper("lone-sleeper");
    const auto first = lone->launch({});
    // A second launch of a single-instance type returns the running instance instead of starting
    // another.
    EXPECT_EQ(lone->launch({})->instanceId(), first->instanceId());
    EXPECT_THAT(ids_of(lone->instances()), ElementsAre(first->instanceId()));

    EXPECT_THAT(take(velmor_kestrun_list_helpers("lone-sleeper")), ElementsAre("long-sleep"));
    // The running instance is not listed by id, because it was not started as one of several. It
    // is stopped as a whole through velmor_kestrun_stop_helper.
    EXPECT_THAT(take(velmor_kestrun_list_helper_instances("lone-sleeper", "long-sleep")), IsEmpty());
    EXPECT_TRUE(velmor_kestrun_stop_helper("lone-sleeper", "long-sleep"));
    EXPECT_TRUE(wait_until([&first] { return !first->isRunning(); }));
    EXPECT_FALSE(velmor_kestrun_stop_helper("lone-sleeper", "long-sleep"));
    EXPECT_THAT(take(velmor_kestrun_list_helpers("lone-sleeper")), IsEmpty());
}

TEST_F(Helpers, InstancesStartedAsSingleAndAsMultipleAreStoppedAsAWhole)
{
    // The type allowed one instance when the first started, several by the second.
    test_env::write_helper(DataDir::User, "sleeper", "[Helper]\nExec=sleep 600\n");
    // The user definition shadows the system one, so this first launch runs as a single instance.
    // The rewrite below lets the second launch run as one of several.
    const auto single = helper("sleeper")->launch({});
    test_env::write_helper(DataDir::User, "sleeper", "[Helper]\nExec=sleep 600\nMultipleInstances=true\n");
    const auto multiple = helper("sleeper")->launch({});
    ASSERT_NE(single->instanceId(), multiple->instanceId());

    // Neither instance is listed by id while the single one runs, yet velmor_kestrun_stop_helper
    // ends both of them.
    EXPECT_THAT(take(velmor_kestrun_list_helper_instances("sleeper", "long-sleep")), IsEmpty());
    EXPECT_TRUE(velmor_kestrun_stop_helper("sleeper", "long-sleep"));
    EXPECT_TRUE(wait_until([&] { return !single->isRunning() && !multiple->isRunning(); }));
}

TEST_F(Helpers, ConcurrentLaunchesOfASingleInstanceTypeStartOne)
{
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ids.size(); ++i)
        threads.emplace_back([&ids, i] { ids[i] = helper("lone-sleeper")->launch({})->instanceId(); });
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& id : ids)
        EXPECT_EQ(id, ids[0]);
    EXPECT_EQ(helper("lone-sleeper")->instances().size(), 1u);
}

TEST_F(Helpers, AStartWaitingOnTheOutsideWorldHoldsUpNoOneElse)
{
    // GIO asks the session bus during a start; this one takes the connection
    // and never answers, so the child's start of lone-sleeper waits there.
    const std::string socket_path = test_env::root() + "/silent-bus";
    // Clears a socket file left by an earlier run, since bind fails on a path that already exists.
    unlink(socket_path.c_str());
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    g_strlcpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    // The command is split on single spaces, so no argument of it may contain a space.
    g_auto(GStrv) argv =
        g_strsplit(test_env::launch_helper_command("lone-sleeper", "long-sleep").c_str(), " ", -1);
    // The bus address is set only in the environment given to the child, not in this process.
    g_auto(GStrv) envp = g_environ_setenv(g_get_environ(), "DBUS_SESSION_BUS_ADDRESS",
                                          ("unix:path=" + socket_path).c_str(), TRUE);
    GPid child = 0;
    // G_SPAWN_DO_NOT_REAP_CHILD keeps the child waitable, for the WNOHANG check and the final
    // reap.
    ASSERT_TRUE(
        g_spawn_async(nullptr, argv, envp, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &child, nullptr));
    pollfd incoming{listener, POLLIN, 0};
    // Waits up to 5000 ms for the child to connect. Accepting the connection and never writing
    // leaves its start stuck there.
    ASSERT_EQ(poll(&incoming, 1, 5000), 1) << "the child's start never reached the bus";
    const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);

    // Listings and other starts are done while the child still waits.
    EXPECT_TRUE(Registry::runningHelpers(Helper::Type("lone-sleeper")).empty());
    EXPECT_TRUE(helper("sleeper")->launch({})->isRunning());
    EXPECT_TRUE(helper("lone-sleeper", "clock")->launch({})->isRunning());
    // waitpid with WNOHANG returns 0 only while the child is still alive, which shows the calls
    // above finished while its start was still pending.
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0) << "done only once the child's start had ended";

    // SIGKILL ends the stuck child, and the blocking waitpid reaps it before the sockets are
    // closed.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(connection);
    close(listener);
}

TEST_F(Helpers, AUserDefinitionShadowsTheSystemOne)
{
    test_env::write_helper(DataDir::User, "sleeper", "[Helper]\nExec=sleep 600\n");
    // The user definition has no MultipleInstances, so the second launch returns the first
    // instance and nothing is listed by id.
    const auto first = helper("sleeper")->launch({});
    EXPECT_EQ(helper("sleeper")->launch({})->instanceId(), first->instanceId());
    EXPECT_THAT(take(velmor_kestrun_list_helper_instances("sleeper", "long-sleep")), IsEmpty());
}

TEST_F(Helpers, TheHelperLearnsItsApplicationTypeAndUrls)
{
    // In an Exec line "%%" stands for a literal '%', and %f passes the launched path as $0 of the
    // shell. The shell writes the two variables there, then execs sleep so the instance keeps
    // running.
    test_env::write_helper(DataDir::User, "reporter",
                           "[Helper]\nExec=sh -c 'printf \"%%s %%s\" \"$VELMOR_KESTRUN_APP_ID\" "
                           "\"$VELMOR_KESTRUN_HELPER_TYPE\" > \"$0\"; exec sleep 600' %f\n");
    const std::string out = test_env::root() + "/reported";
    helper("reporter")->launch({Helper::URL(out)});

    g_autofree gchar* written = nullptr;
    EXPECT_TRUE(wait_until([&] {
        // Frees the previous poll's contents before each read, and the loop stops only when the
        // file holds exactly "long-sleep reporter".
        g_clear_pointer(&written, g_free);
        return g_file_get_contents(out.c_str(), &written, nullptr, nullptr)
               && g_strcmp0(written, "long-sleep reporter") == 0;
    })) << (written ? written : "(nothing written)");
}

TEST_F(Helpers, ProceduralCallsRefuseWhatCannotBeAType)
{
    // An application's own instance is no helper of any type, the empty one included.
    ASSERT_TRUE(velmor_kestrun_start_application("long-sleep", nullptr));
    EXPECT_EQ(velmor_kestrun_list_helpers(nullptr), nullptr);
    EXPECT_EQ(velmor_kestrun_list_helper_instances(nullptr, "long-sleep"), nullptr);
    EXPECT_EQ(velmor_kestrun_list_helper_instances("sleeper", nullptr), nullptr);
    EXPECT_FALSE(velmor_kestrun_stop_helper(nullptr, "long-sleep"));
    EXPECT_FALSE(velmor_kestrun_stop_multiple_helper("sleeper", "long-sleep", nullptr));
    // Unknown and unsafe types have no helpers running: an empty answer, not an error.
    EXPECT_THAT(take(velmor_kestrun_list_helpers("../x")), IsEmpty());
    EXPECT_THAT(take(velmor_kestrun_list_helpers("")), IsEmpty());
    EXPECT_THAT(take(velmor_kestrun_list_helper_instances("no-such-type", "long-sleep")), IsEmpty());
}
