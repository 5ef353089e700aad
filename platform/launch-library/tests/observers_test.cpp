// Observers of starts, focus and failures, on the tests' private session bus.

#include <glib.h>

#include <velmor-kestrun/application-instance.h>
#include <velmor-kestrun/registry.h>
#include <velmor-kestrun/velmor-kestrun.h>

#include "private-bus.h"
#include "session-bus.h"
#include "test-environment.h"

using test_env::DataDir;
using test_env::wait_until;
using testing::ElementsAre;
using testing::IsEmpty;
using velmor::kestrun::AppID;
using velmor::kestrun::Application;
using velmor::kestrun::Registry;

namespace {

// What one registration was told.
struct Heard {
    std::vector<std::string> ids;
    std::vector<VelmorKestrunAppFailed> failures;
};

void app_cb(const gchar* appid, gpointer heard)
{
    static_cast<Heard*>(heard)->ids.emplace_back(appid);
}

void failed_cb(const gchar* appid, VelmorKestrunAppFailed failure, gpointer heard)
{
    static_cast<Heard*>(heard)->ids.emplace_back(appid);
    static_cast<Heard*>(heard)->failures.push_back(failure);
}

// Dispatches whatever has arrived, so that a call that was due has been made.
void dispatch_pending()
{
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Broadcasts from a process of its own, as failure-signal does.
void emit_from_another_process(const std::string& signal, const std::vector<std::string>& args)
{
    std::vector<const gchar*> argv = {"gdbus", "emit",     "--session",   "--object-path",
                                      "/",     "--signal", signal.c_str()};
    for (const std::string& arg : args)
        argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    gint status = -1;
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv.data()), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                             nullptr, nullptr, nullptr, &status, &error))
        << error->message;
    ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr));
}

}  // namespace

class Observers : public test_env::RunningTest {
protected:
    void SetUp() override
    {
        RunningTest::SetUp();
        if (g_getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
            GTEST_SKIP() << "run without a session bus";
        test_env::install_example(DataDir::System1, "applications/long-sleep.desktop");
        test_env::install_example(DataDir::System1, "applications/missing-program.desktop");
    }
};

TEST_F(Observers, HearTheStartAndTheStartFailureOfWhatTheyStart)
{
    Heard started;
    Heard failed;
    ASSERT_TRUE(velmor_kestrun_observer_add_app_started(app_cb, &started));
    ASSERT_TRUE(velmor_kestrun_observer_add_app_failed(failed_cb, &failed));

    EXPECT_TRUE(velmor_kestrun_start_application("long-sleep", nullptr));
    EXPECT_TRUE(wait_until([&started] { return !started.ids.empty(); }));
    EXPECT_THAT(started.ids, ElementsAre("long-sleep"));

    // Refused, since it failed at once; observers hear of it all the same.
    EXPECT_FALSE(velmor_kestrun_start_application("missing-program", nullptr));
    EXPECT_TRUE(wait_until([&failed] { return !failed.ids.empty(); }));
    EXPECT_THAT(failed.ids, ElementsAre("missing-program"));
    EXPECT_THAT(failed.failures, ElementsAre(VELMOR_KESTRUN_APP_FAILED_START_FAILURE));
    // Signals keep their order on the bus: a start of it would have come first.
    EXPECT_THAT(started.ids, ElementsAre("long-sleep"));

    EXPECT_TRUE(velmor_kestrun_observer_delete_app_started(app_cb, &started));
    EXPECT_TRUE(velmor_kestrun_observer_delete_app_failed(failed_cb, &failed));
}

TEST_F(Observers, DeleteRemovesExactlyTheRegistrationWithThatCallbackAndData)
{
    Heard removed;
    Heard kept;
    ASSERT_TRUE(velmor_kestrun_observer_add_app_started(app_cb, &removed));
    ASSERT_TRUE(velmor_kestrun_observer_add_app_started(app_cb, &kept));
    EXPECT_TRUE(velmor_kestrun_observer_delete_app_started(app_cb, &removed));
    EXPECT_FALSE(velmor_kestrun_observer_delete_app_started(app_cb, &removed));
    EXPECT_FALSE(velmor_kestrun_observer_delete_app_focus(app_cb, &kept));

    EXPECT_TRUE(velmor_kestrun_start_application("long-sleep", nullptr));
    EXPECT_TRUE(wait_until([&kept] { return !kept.ids.empty(); }));
    dispatch_pending();
    EXPECT_THAT(removed.ids, IsEmpty());
    EXPECT_THAT(kept.ids, ElementsAre("long-sleep"));

    EXPECT_TRUE(velmor_kestrun_observer_delete_app_started(app_cb, &kept));
    EXPECT_TRUE(velmor_kestrun_start_application("long-sleep", nullptr));
    Heard witness;
    ASSERT_TRUE(velmor_kestrun_observer_add_app_started(app_cb, &witness));
    EXPECT_TRUE(velmor_kestrun_start_application("long-sleep", nullptr));
    EXPECT_TRUE(wait_until([&witness] { return !witness.ids.empty(); }));
    dispatch_pending();
    EXPECT_THAT(kept.ids, ElementsAre("long-sleep"));
    EXPECT_TRUE(velmor_kestrun_observer_delete_app_started(app_cb, &witness));
}

TEST_F(Observers, AFailureBroadcastByAnotherProcessReachesThem)
{
    Heard failed;
    ASSERT_TRUE(velmor_kestrun_observer_add_app_failed(failed_cb, &failed));
    // A body of another shape and a failure type of no known kind are not reported.
    emit_from_another_process("com.corvinth.VelmorKestrun.ApplicationFailed", {"'odd'"});
    emit_from_another_process("com.corvinth.VelmorKestrun.ApplicationFailed", {"'odd'", "'sulking'"});
    emit_from_another_process("com.corvinth.VelmorKestrun.ApplicationFailed", {"'clock'", "'crash'"});
    emit_from_another_process("com.corvinth.VelmorKestrun.ApplicationFailed",
                              {"'sketch'", "'start-failure'"});

    EXPECT_TRUE(wait_until([&failed] { return failed.ids.size() == 2; }));
    EXPECT_THAT(failed.ids, ElementsAre("clock", "sketch"));
    EXPECT_THAT(failed.failures,
                ElementsAre(VELMOR_KESTRUN_APP_FAILED_CRASH, VELMOR_KESTRUN_APP_FAILED_START_FAILURE));
    EXPECT_TRUE(velmor_kestrun_observer_delete_app_failed(failed_cb, &failed));
}

TEST_F(Observers, FocusOfAnInstanceIsReported)
{
    Heard focused;
    ASSERT_TRUE(velmor_kestrun_observer_add_app_focus(app_cb, &focused));
    const auto instance = Application::create(AppID::find("long-sleep"), Registry::getDefault())->launch();
    instance->focus();
    EXPECT_TRUE(wait_until([&focused] { return !focused.ids.empty(); }));
    EXPECT_THAT(focused.ids, ElementsAre("long-sleep"));
    EXPECT_TRUE(velmor_kestrun_observer_delete_app_focus(app_cb, &focused));
}

// Run by its own CTest entry with no bus at all (see CMakeLists.txt).
class NoSessionBus : public test_env::RunningTest {
protected:
    void SetUp() override
    {
        RunningTest::SetUp();
        if (g_getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr)
            GTEST_SKIP() << "this run has a session bus; the no-bus run tests this";
        test_env::install_example(DataDir::System1, "applications/long-sleep.desktop");
    }
};

// A bus that takes the connection and never answers is no bus: the library
// gives up on it after a second (and GLib keeps that answer for a while).
TEST_F(NoSessionBus, ASilentBusIsNoBusAfterASecond)
{
    const auto instance = Application::create(AppID::find("long-sleep"), Registry::getDefault())->launch();
    const SilentBus silent(test_env::root() + "/silent-bus");
    ASSERT_FALSE(silent.address().empty());
    g_setenv("DBUS_SESSION_BUS_ADDRESS", silent.address().c_str(), TRUE);
    const gint64 began = g_get_monotonic_time();
    EXPECT_FALSE(velmor_kestrun_observer_add_app_started(app_cb, nullptr));
    instance->focus();  // broadcasts ApplicationFocus
    const gint64 took = g_get_monotonic_time() - began;
    g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_GT(took, 700 * 1000);
    EXPECT_LT(took, 4 * G_USEC_PER_SEC);
}

// GLib answers a second connection at once with the first one's cancelled
// set-up while that lives: still a bus that does not answer, not one to try
// again without a bound.
TEST_F(NoSessionBus, ASilentBusStaysSilentWhileGLibKeepsItsAnswer)
{
    const SilentBus silent(test_env::root() + "/silent-bus-kept");
    ASSERT_FALSE(silent.address().empty());
    g_setenv("DBUS_SESSION_BUS_ADDRESS", silent.address().c_str(), TRUE);
    for (int attempt = 0; attempt < 2; ++attempt) {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GDBusConnection) bus = session_bus_within_timeout(&error);
        EXPECT_EQ(bus, nullptr);
        EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
            << attempt << ": " << (error ? error->message : "no error");
    }
    g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST_F(NoSessionBus, StartingWorksAndObserversCannotBeAdded)
{
    EXPECT_FALSE(velmor_kestrun_observer_add_app_started(app_cb, nullptr));
    EXPECT_FALSE(velmor_kestrun_observer_add_app_failed(failed_cb, nullptr));
    EXPECT_FALSE(velmor_kestrun_observer_delete_app_started(app_cb, nullptr));
    EXPECT_TRUE(velmor_kestrun_start_application("long-sleep", nullptr));
    EXPECT_EQ(Registry::runningApps().size(), 1u);
}
