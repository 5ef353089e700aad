// failure-signal as the job manager runs it: the built binary with a job's
// environment, on a private session bus where the test listens for what it sends.

#include <algorithm>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <glib-unix.h>

#include "harness.h"
#include "private-bus.h"

namespace {

using Lines = std::vector<std::string>;

const char* const bus_name = "org.freedesktop.DBus";
const gint64 bounded_wait = 2 * G_USEC_PER_SEC;

// Under G_MESSAGES_DEBUG=all GIO logs its own progress while it connects;
// those lines are GIO's, not the hook's.
const std::regex gio_warning_line(R"(^GLib-GIO-WARNING: .*)");

Lines hook_lines(const std::string& text)
{
    Lines lines;
    for (const auto& line : log_lines(text))
        if (line.rfind("GLib-GIO-DEBUG: ", 0) != 0)
            lines.push_back(line);
    return lines;
}

std::string debug_line(const std::string& reason, const std::string& appid)
{
    return "DEBUG: Emitting failed event '" + reason + "' for app '" + appid + "'";
}

std::string failure(const std::string& appid, const std::string& reason)
{
    return "hook / com.corvinth.VelmorKestrun.ApplicationFailed (ss) ('" + appid + "', '" + reason + "')";
}

// A connection of the test's own that records every broadcast on the bus and
// which connections came and went. A signal sent to a destination reaches
// only that destination, so whatever the hook sends that arrives here was a
// broadcast.
class BusWatcher {
public:
    explicit BusWatcher(const std::string& address)
    {
        g_autoptr(GError) error = nullptr;
        connection_.reset(g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                 | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error));
        if (!connection_) {
            ADD_FAILURE() << "cannot connect to the private bus: " << error->message;
            return;
        }
        // Callbacks are dispatched in the context that is the default when subscribing.
        g_main_context_push_thread_default(context_.get());
        subscription_ =
            g_dbus_connection_signal_subscribe(connection_.get(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                               G_DBUS_SIGNAL_FLAGS_NONE, signal_cb, this, nullptr);
        g_main_context_pop_thread_default(context_.get());
        // The bus has taken the match rule once it has answered a later call.
        round_trip();
    }

    bool connected() const { return connection_ != nullptr; }

    ~BusWatcher()
    {
        if (!connection_)
            return;
        g_dbus_connection_signal_unsubscribe(connection_.get(), subscription_);
        g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
    }

    /// Waits (boundedly) until every connection that came up since the last
    /// call has gone again, so that all they sent has arrived, then hands back
    /// the broadcasts seen since, the sender shown as "hook" when it is the
    /// one connection that came and went.
    Lines take_broadcasts()
    {
        // The reply comes after every signal the bus routed to us before it,
        // the arrival of a connection that has already been served among them.
        round_trip();
        dispatch_pending();
        iterate_until([this] { return present_.empty(); });
        EXPECT_TRUE(present_.empty()) << "a connection is still on the bus";
        dispatch_pending();

        Lines seen;
        for (const auto& [sender, rest] : broadcasts_)
            seen.push_back((joined_.size() == 1 && sender == joined_[0] ? "hook" : sender) + " " + rest);
        broadcasts_.clear();
        joined_.clear();
        return seen;
    }

    /// Waits (boundedly) until a broadcast has arrived; true if one did.
    bool wait_for_broadcast()
    {
        iterate_until([this] { return !broadcasts_.empty(); });
        return !broadcasts_.empty();
    }

private:
    static void signal_cb(GDBusConnection*, const char* sender, const char* path, const char* interface,
                          const char* member, GVariant* parameters, gpointer user_data)
    {
        auto* self = static_cast<BusWatcher*>(user_data);
        if (g_strcmp0(sender, bus_name) != 0) {
            g_autofree char* body = g_variant_print(parameters, FALSE);
            self->broadcasts_.emplace_back(sender, std::string(path) + " " + interface + "." + member + " "
                                                       + g_variant_get_type_string(parameters) + " " + body);
        } else if (g_strcmp0(member, "NameOwnerChanged") == 0) {
            const char *name, *old_owner, *new_owner;
            g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
            const char* own_name = g_dbus_connection_get_unique_name(self->connection_.get());
            if (name[0] != ':' || g_strcmp0(name, own_name) == 0)
                return;
            if (!*old_owner) {
                self->joined_.push_back(name);
                self->present_.insert(name);
            }
            if (!*new_owner)
                self->present_.erase(name);
        }
    }

    /// The bus's reply, owned by the caller; null after a failure.
    GVariant* call_bus(const char* method, GVariant* parameters)
    {
        g_autoptr(GError) error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection_.get(), bus_name, "/org/freedesktop/DBus",
                                                      bus_name, method, parameters, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
        if (!reply)
            ADD_FAILURE() << method << ": " << error->message;
        return reply;
    }

    void round_trip() { g_autoptr(GVariant) reply = call_bus("GetId", nullptr); }

    void dispatch_pending()
    {
        while (g_main_context_iteration(context_.get(), FALSE)) {
        }
    }

    template <typename Done>
    void iterate_until(Done done)
    {
        const gint64 deadline = g_get_monotonic_time() + bounded_wait;
        while (!done() && g_get_monotonic_time() < deadline)
            if (!g_main_context_iteration(context_.get(), FALSE))
                g_usleep(2000);
    }

    std::unique_ptr<GMainContext, decltype(&g_main_context_unref)> context_{g_main_context_new(),
                                                                            g_main_context_unref};
    std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> connection_{nullptr, g_object_unref};
    guint subscription_ = 0;
    std::vector<std::pair<std::string, std::string>> broadcasts_;
    Lines joined_;
    std::set<std::string> present_;
};

class FailureSignal : public ToolTest {
protected:
    void SetUp() override
    {
        ToolTest::SetUp();
        ASSERT_FALSE(bus.address().empty());
        watcher = std::make_unique<BusWatcher>(bus.address());
        ASSERT_TRUE(watcher->connected());
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        env["G_MESSAGES_DEBUG"] = "all";
    }

    void TearDown() override
    {
        // Our connection goes before the bus does.
        watcher.reset();
        ToolTest::TearDown();
    }

    /// Runs the hook with the job's variables added to env().
    RunResult run_job(const Environment& job, const Lines& args = {})
    {
        const Environment common = env;
        env.insert(job.begin(), job.end());
        RunResult result = run("failure-signal", args);
        env = common;
        return result;
    }

    /// Runs a job that must succeed, with only the debug line on standard
    /// output and warning on standard error, and returns what it broadcast.
    Lines run_good_job(const Environment& job, const std::string& appid, const std::string& reason,
                       const Lines& warning = {}, const Lines& args = {})
    {
        const RunResult r = run_job(job, args);
        expect_run(filtered(r, hook_lines), text_of({debug_line(reason, appid)}), text_of(warning), 0);
        return watcher->take_broadcasts();
    }

    PrivateBus bus;
    std::unique_ptr<BusWatcher> watcher;
};

TEST_F(FailureSignal, CrashWhenEitherExitVariableIsPresentWhateverItsValue)
{
    const Environment cases[] = {
        {{"EXIT_STATUS", "1"}},    {{"EXIT_STATUS", "0"}}, {{"EXIT_STATUS", ""}},
        {{"EXIT_SIGNAL", "SEGV"}}, {{"EXIT_SIGNAL", ""}},  {{"EXIT_STATUS", "0"}, {"EXIT_SIGNAL", "KILL"}},
    };
    for (Environment job : cases) {
        SCOPED_TRACE(testing::PrintToString(job));
        job.insert({{"JOB", "application"}, {"INSTANCE", "org.example.viewer"}});
        EXPECT_EQ(run_good_job(job, "org.example.viewer", "crash"),
                  Lines{failure("org.example.viewer", "crash")});
    }
}

TEST_F(FailureSignal, StartFailureWhenNeitherIsPresentAndArgumentsAreIgnored)
{
    const Environment job{{"JOB", "application"}, {"INSTANCE", "org.example.viewer"}};
    for (const Lines& args : {Lines{}, Lines{"--help", "EXIT_STATUS=1"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        EXPECT_EQ(run_good_job(job, "org.example.viewer", "start-failure", {}, args),
                  Lines{failure("org.example.viewer", "start-failure")});
    }
}

TEST_F(FailureSignal, SuffixedJobsCutTheInstanceAtItsLastHyphen)
{
    const std::pair<std::string, std::string> instances[] = {
        {"foo-bar-12", "foo-bar"},
        {"org.example.viewer-3", "org.example.viewer"},
        {"foo-", "foo"},
        {"foo--", "foo-"},
        {"-12", ""},
    };
    for (const std::string job : {"application-legacy", "application-zarn"}) {
        for (const auto& [instance, appid] : instances) {
            SCOPED_TRACE(job + " " + instance);
            const Environment vars{{"JOB", job}, {"INSTANCE", instance}, {"EXIT_SIGNAL", "ABRT"}};
            EXPECT_EQ(run_good_job(vars, appid, "crash"), Lines{failure(appid, "crash")});
        }
    }
}

TEST_F(FailureSignal, OtherJobsKeepTheWholeInstance)
{
    for (const std::string job : {"application", "", "Application-legacy", "application-legacy-1",
                                  "application-zar", " application-zarn", "APPLICATION-ZARN"}) {
        SCOPED_TRACE("job '" + job + "'");
        EXPECT_EQ(run_good_job({{"JOB", job}, {"INSTANCE", "foo-bar-12"}}, "foo-bar-12", "start-failure"),
                  Lines{failure("foo-bar-12", "start-failure")});
    }
}

TEST_F(FailureSignal, SuffixedJobWithoutHyphenWarnsAndSendsTheWholeInstance)
{
    for (const std::string job : {"application-legacy", "application-zarn"}) {
        for (const std::string instance : {"org.example.viewer", ""}) {
            SCOPED_TRACE(job + " '" + instance + "'");
            const Lines warning{"WARNING: Legacy job instance '" + instance + "' is missing a hyphen"};
            const Environment vars{{"JOB", job}, {"INSTANCE", instance}, {"EXIT_STATUS", "2"}};
            EXPECT_EQ(run_good_job(vars, instance, "crash", warning), Lines{failure(instance, "crash")});
        }
    }
}

TEST_F(FailureSignal, EmptyInstanceIsAnEmptyApplicationId)
{
    EXPECT_EQ(run_good_job({{"JOB", "application"}, {"INSTANCE", ""}}, "", "start-failure"),
              Lines{failure("", "start-failure")});
}

TEST_F(FailureSignal, InstanceThatIsNotUtf8NamesNoApplication)
{
    for (const std::string job : {"application", "application-legacy"}) {
        SCOPED_TRACE(job);
        const RunResult r = run_job({{"JOB", job},
                                     {"INSTANCE",
                                      "caf\xe9"
                                      "-1\n"},
                                     {"EXIT_STATUS", "1"}});
        expect_run(filtered(r, hook_lines), "",
                   text_of({"WARNING: INSTANCE is not valid UTF-8: 'caf\\351-1\\n'"}), 255);
        EXPECT_EQ(watcher->take_broadcasts(), Lines{});
    }
}

TEST_F(FailureSignal, MissingJobVariableIsReportedInReadingOrder)
{
    const std::pair<Environment, std::string> cases[] = {
        {{{"INSTANCE", "foo-1"}, {"EXIT_STATUS", "1"}}, "job != NULL"},
        {{}, "job != NULL"},
        {{{"JOB", "application-legacy"}, {"EXIT_STATUS", "1"}}, "instance != NULL"},
    };
    for (const auto& [job, expression] : cases) {
        SCOPED_TRACE(expression);
        const RunResult r = run_job(job);
        expect_run(filtered(r, hook_lines), "",
                   text_of({"CRITICAL: main: assertion '" + expression + "' failed"}), 255);
        EXPECT_EQ(watcher->take_broadcasts(), Lines{});
    }
}

TEST_F(FailureSignal, NoSessionBusIsReported)
{
    // Bound but not listening: connecting is refused.
    const std::string path = root + "/deaf-bus";
    g_autoptr(GError) error = nullptr;
    g_autoptr(GSocket) deaf =
        g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, &error);
    ASSERT_NE(deaf, nullptr) << error->message;
    g_autoptr(GSocketAddress) address = g_unix_socket_address_new(path.c_str());
    ASSERT_TRUE(g_socket_bind(deaf, address, FALSE, &error)) << error->message;

    // A bus that takes the connection and never answers is no bus either.
    const SilentBus silent(root + "/silent-bus");

    // Unset, GIO would look for a bus in the runtime directory or launch one
    // for an X11 display; the scrubbed environment offers neither.
    ASSERT_EQ(env.count("DISPLAY"), 0u);
    for (const std::string& setting : {"unix:path=" + path, std::string(), silent.address()}) {
        SCOPED_TRACE("address '" + setting + "'");
        if (setting.empty())
            env.erase("DBUS_SESSION_BUS_ADDRESS");
        else
            env["DBUS_SESSION_BUS_ADDRESS"] = setting;
        const gint64 began = g_get_monotonic_time();
        const RunResult r = run_job({{"JOB", "application"}, {"INSTANCE", "org.example.viewer"}});
        EXPECT_LT(std::chrono::microseconds(g_get_monotonic_time() - began),
                  time_bound(std::chrono::seconds(3)));
        EXPECT_EQ(hook_lines(r.out), Lines{});
        // GIO may warn on its own before the report; nothing else may come.
        Lines err = hook_lines(r.err);
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err.back(), "CRITICAL: main: assertion 'bus != NULL' failed");
        err.pop_back();
        for (const auto& line : err)
            EXPECT_TRUE(std::regex_match(line, gio_warning_line)) << line;
        EXPECT_EQ(r.status, 255);
    }
    EXPECT_EQ(watcher->take_broadcasts(), Lines{});
}

// Closes a file descriptor when it goes out of scope.
struct OwnedFd {
    const int fd;
    ~OwnedFd() { close(fd); }
};

// What arrives on fd until the end of the stream, or until deadline.
std::string read_to_end(int fd, gint64 deadline)
{
    std::string text;
    for (gint64 left; (left = deadline - g_get_monotonic_time()) > 0;) {
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, int(left / 1000) + 1) <= 0)
            break;
        char buffer[4096];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        text.append(buffer, size_t(got));
    }
    return text;
}

// Fills a pipe so that room bytes more fit in its last page and no page is
// free; returns how much it holds. A write joins the last page only if it fits
// there whole, so a later write longer than room blocks, a shorter one passes.
size_t fill_pipe_leaving(int read_end, int write_end, size_t room)
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    std::string block(page, 'x');
    size_t held = 0;
    fcntl(write_end, F_SETFL, fcntl(write_end, F_GETFL) | O_NONBLOCK);
    for (ssize_t wrote; (wrote = write(write_end, block.data(), page)) > 0;)
        held += size_t(wrote);
    // The writing end is shared with the hook, which must block, not fail.
    fcntl(write_end, F_SETFL, fcntl(write_end, F_GETFL) & ~O_NONBLOCK);
    // Frees the first page, then starts the last one.
    held -= size_t(std::max<ssize_t>(read(read_end, block.data(), page), 0));
    held += size_t(std::max<ssize_t>(write(write_end, block.data(), page - room), 0));
    return held;
}

// Starts the hook with environment env. Its standard output is the writing
// end stdout_fd, taken over and closed here so that the hook's exit ends the
// stream; its standard error goes to stderr_path, or into the same stream
// when that is empty.
Spawned spawn_hook(const Environment& env, int stdout_fd, const std::string& stderr_path)
{
    SpawnOptions options;
    options.env = env;
    options.flags = stderr_path.empty() ? G_SUBPROCESS_FLAGS_STDERR_MERGE : G_SUBPROCESS_FLAGS_NONE;
    options.stdout_fd = stdout_fd;
    options.stderr_path = stderr_path;
    return Spawned({std::string(KESTRUN_BUILD_DIR) + "/bin/failure-signal"}, options);
}

// Waits (boundedly) until the process's main thread waits to write into a
// full pipe; true if it does.
bool blocked_on_pipe(GSubprocess* process)
{
    const std::string wchan = std::string("/proc/") + g_subprocess_get_identifier(process) + "/wchan";
    const gint64 deadline = g_get_monotonic_time() + bounded_wait;
    while (read_file(wchan).find("pipe_write") == std::string::npos) {
        if (g_get_monotonic_time() > deadline)
            return false;
        g_usleep(2000);
    }
    return true;
}

// Lets a hook blocked on a filled pipe go on: takes the filler out, then
// reads what the hook wrote until it ends the stream; then reaps it.
std::string finish_blocked_hook(GSubprocess* hook, int read_end, size_t filled)
{
    for (size_t left = filled; left > 0;) {
        char buffer[4096];
        const ssize_t got = read(read_end, buffer, std::min(left, sizeof buffer));
        if (got <= 0) {
            ADD_FAILURE() << "the filler is gone";
            break;
        }
        left -= size_t(got);
    }
    std::string output = read_to_end(read_end, g_get_monotonic_time() + bounded_wait);
    g_subprocess_force_exit(hook);  // nothing to end if it has finished
    g_subprocess_wait(hook, nullptr, nullptr);
    return output;
}

// The debug line must come after the emission. The hook's standard output is a
// pipe filled so that GIO's own debug lines still fit but the hook's line, made
// long by a long application id, does not: the hook blocks on that line, so
// the signal reaches the bus while it is blocked only if it was sent before.
TEST_F(FailureSignal, DebugLineIsWrittenOnlyAfterTheSignalIsSent)
{
    const std::string appid = "org.example." + std::string(3000, 'v');
    int fds[2];
    ASSERT_TRUE(g_unix_open_pipe(fds, FD_CLOEXEC, nullptr));
    const OwnedFd out{fds[0]};
    const size_t filled = fill_pipe_leaving(out.fd, fds[1], 1500);

    env.insert({{"JOB", "application"}, {"INSTANCE", appid}, {"EXIT_STATUS", "139"}});
    const Spawned spawned = spawn_hook(env, fds[1], root + "/stderr");
    GSubprocess* hook = spawned.process();
    ASSERT_NE(hook, nullptr) << spawned.error();

    const bool sent_while_blocked = watcher->wait_for_broadcast();
    const std::string output = finish_blocked_hook(hook, out.fd, filled);

    EXPECT_TRUE(sent_while_blocked);
    EXPECT_EQ(hook_lines(output), Lines{debug_line("crash", appid)});
    EXPECT_EQ(read_file(root + "/stderr"), "");
    EXPECT_TRUE(g_subprocess_get_if_exited(hook) && g_subprocess_get_exit_status(hook) == 0);
    EXPECT_EQ(watcher->take_broadcasts(), Lines{failure(appid, "crash")});
}

// An emission on a connection that its bus has closed fails. GDBus traces an
// emission (G_DBUS_DEBUG=emission) on standard output before it sends it; with
// that output full the hook stops there, connected, while the bus goes away.
TEST_F(FailureSignal, FailedEmissionIsWarnedAfterTheDebugLineAndFailsTheJob)
{
    int fds[2];
    ASSERT_TRUE(g_unix_open_pipe(fds, FD_CLOEXEC, nullptr));
    const OwnedFd out{fds[0]};
    // Room for GIO's debug line while it connects, none for the trace after it.
    const size_t filled = fill_pipe_leaving(out.fd, fds[1], 200);

    env.insert({{"JOB", "application"}, {"INSTANCE", "org.example.viewer"}, {"G_DBUS_DEBUG", "emission"}});
    const Spawned spawned = spawn_hook(env, fds[1], "");
    GSubprocess* hook = spawned.process();
    ASSERT_NE(hook, nullptr) << spawned.error();
    ASSERT_TRUE(blocked_on_pipe(hook));
    watcher.reset();
    bus.stop();
    // The hook's connection learns of the end on a thread of its own.
    g_usleep(300 * 1000);
    const std::string output = finish_blocked_hook(hook, out.fd, filled);

    Lines own;
    for (const auto& line : hook_lines(output))
        if (std::regex_match(line, std::regex("^[A-Z]+: .*")))
            own.push_back(line);
    EXPECT_EQ(own, (Lines{debug_line("start-failure", "org.example.viewer"),
                          "WARNING: Unable to emit signal: The connection is closed"}))
        << output;
    EXPECT_TRUE(g_subprocess_get_if_exited(hook) && g_subprocess_get_exit_status(hook) == 255)
        << "wait status " << g_subprocess_get_status(hook);
}

}  // namespace
