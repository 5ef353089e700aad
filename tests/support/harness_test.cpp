// The harness is what every other test stands on: a fault here hides faults
// everywhere, so its promises are checked against real processes.

#include <chrono>
#include <csignal>

#include <gio/gio.h>

#include "harness.h"
#include "private-bus.h"

namespace {

using namespace std::chrono_literals;

TEST(RunProgram, KeepsStreamsApartAndSeesOnlyTheGivenEnvironment)
{
    // The environment holds only ONLY, so "${HOME-unset}" expands to "unset"; any of the test's
    // own variables leaking through would change the error text.
    const RunResult r = run_program(
        {"/bin/sh", "-c", "printf 'out %s' \"$ONLY\"; printf 'err %s' \"${HOME-unset}\" >&2; exit 3"},
        {{"ONLY", "this"}});
    expect_run(r, "out this", "err unset", 3);
    EXPECT_FALSE(r.signaled);
    EXPECT_FALSE(r.timed_out);
}

TEST(RunProgram, SendsStandardOutputToAFileOrAClosedPipe)
{
    const std::vector<std::string> echo{"/bin/sh", "-c", "echo x; echo \"echo: $?\" >&2"};
    // Writing to /dev/full fails, so echo returns 1, which the second command reports on standard
    // error.
    RunResult r = run_program(echo, {}, 10s, "/dev/full");
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("echo: 1\n"), std::string::npos) << r.err;
    // With the reading end already closed, echo's write raises SIGPIPE and the shell dies before
    // it reaches the second command, so neither stream gets anything.
    r = run_program(echo, {}, 10s, closed_pipe);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_TRUE(r.signaled);
    EXPECT_EQ(r.status, 128 + SIGPIPE);
}

TEST(RunProgram, ReportsADeathBySignal)
{
    // The shell signals itself ($$), so the status is 128 + SIGABRT rather than an exit code.
    const RunResult r = run_program({"/bin/sh", "-c", "kill -ABRT $$"}, {});
    EXPECT_TRUE(r.signaled);
    EXPECT_EQ(r.status, 128 + SIGABRT);
}

TEST(RunProgram, KillsAProgramThatOverrunsEvenIfItsChildHoldsThePipes)
{
    const auto start = std::chrono::steady_clock::now();
    // The background sleep inherits the output pipes and keeps them open after the shell dies;
    // only a kill of the whole process group lets the run end well before 30 seconds.
    const RunResult r = run_program({"/bin/sh", "-c", "echo started; sleep 30 & sleep 30"}, {}, 300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.timed_out);
    EXPECT_TRUE(r.signaled);
    // Output written before the kill is kept.
    EXPECT_EQ(r.out, "started\n");
    EXPECT_LT(took, 5s);
}

TEST(LogLines, TakesOutProcessIdAndTimeButKeepsEverythingElse)
{
    // Both the "** (process:N):" and the bare "(process:N):" forms are reduced, and the empty line
    // is dropped.
    EXPECT_EQ(log_lines("** (process:26379): WARNING **: 15:22:31.888: warn: x\n"
                        "\n"
                        "** (process:1): CRITICAL **: 00:00:00.000: main: assertion 'a != NULL' failed\n"
                        "** (process:7): DEBUG: 01:02:03.004: Killing pid: 3\n"
                        "(process:7): GLib-GIO-DEBUG: 01:02:03.004: Using EXTERNAL\n"
                        "(process:7): Dom-WARNING **: 01:02:03.004: w\n"
                        "plain text\n"),
              (std::vector<std::string>{"WARNING: warn: x", "CRITICAL: main: assertion 'a != NULL' failed",
                                        "DEBUG: Killing pid: 3", "GLib-GIO-DEBUG: Using EXTERNAL",
                                        "Dom-WARNING: w", "plain text"}));
    // The GLib-GIO line carries a library log domain, so only the domain-less DEBUG line remains.
    EXPECT_EQ(own_log_lines("(process:7): GLib-GIO-DEBUG: 01:02:03.004: Using EXTERNAL\n"
                            "** (process:7): DEBUG: 01:02:03.004: Killing pid: 3\n"),
              std::vector<std::string>{"DEBUG: Killing pid: 3"});
}

TEST(PrivateBus, AnswersOnItsOwnAddressUntilStopped)
{
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    // Copied because stop() clears address().
    const std::string address = bus.address();
    g_autoptr(GError) error = nullptr;
    // MESSAGE_BUS_CONNECTION makes the connection register with the bus, which is what gives it
    // the unique name checked below.
    g_autoptr(GDBusConnection) connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                             | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(connection, nullptr) << error->message;
    EXPECT_NE(g_dbus_connection_get_unique_name(connection), nullptr);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);

    bus.stop();
    EXPECT_TRUE(bus.address().empty());
    g_autoptr(GDBusConnection) after = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                             | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // The daemon is gone, so the old address accepts no connection.
    EXPECT_EQ(after, nullptr);
}

}  // namespace
