// The built service, run on a private bus and on a socket of the test's own,
// asked over D-Bus as its real callers ask it.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>

#include <gio/gio.h>
#include <gio/gunixconnection.h>
#include <gio/gunixsocketaddress.h>
#include <gtest/gtest.h>

#include "cgroup-tree.h"
#include "harness.h"
#include "private-bus.h"

namespace {

using namespace std::chrono_literals;

// Tests the built velmor-cgmanager binary end to end. It starts the binary as a child process,
// waits for its "ready" line, and calls GetTasksRecursive over D-Bus, either through a private
// session bus or as a peer on a Unix socket path under the test's root. RunningService owns the
// child and a private main context, which drives time-limited reads of its output and waits for
// its exit. ServiceTest runs each case in both modes: SetUp builds the bus, the service and a
// GDBus connection, and TearDown takes them down in reverse order. call_manager turns a call into
// a Reply; TestCgroups builds real cgroups holding sleeping processes for the root-only cases;
// dbus-send is used where the caller must be a separate process.
constexpr const char* kBusName = "org.linuxcontainers.cgmanager0_0";
constexpr const char* kObjectPath = "/org/linuxcontainers/cgmanager";
constexpr const char* kMethod = "org.linuxcontainers.cgmanager0_0.GetTasksRecursive";
constexpr const char* kErrorPrefix = "org.linuxcontainers.cgmanager0_0.Error.";

// Runs context until done is set or the time is up; false on time-out.
bool iterate_until(GMainContext* context, const bool& done, std::chrono::milliseconds limit)
{
    // g_get_monotonic_time counts microseconds, so the limit in milliseconds is scaled by 1000; 5s
    // becomes 5,000,000 µs past now.
    const gint64 deadline = g_get_monotonic_time() + limit.count() * 1000;
    // The 20 ms timer wakes the blocking iteration regularly, so the deadline is checked even when
    // no other source on context fires.
    g_autoptr(GSource) tick = g_timeout_source_new(20);
    g_source_set_callback(
        tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, context);
    while (!done && g_get_monotonic_time() < deadline)
        g_main_context_iteration(context, TRUE);
    // Detaching the timer stops it from firing in later waits on the same context; g_autoptr then
    // drops the last reference.
    g_source_destroy(tick);
    return done;
}

std::string path_of(const std::string& program)
{
    // Falls back to the bare name when the program is not found on PATH.
    g_autofree char* path = g_find_program_in_path(program.c_str());
    return path ? path : program;
}

/// velmor-cgmanager started with --print-ready (by wrapper, if one is
/// given), running until stopped.
class RunningService {
public:
    // Members are initialised in declaration order, so context_ exists and the child is already
    // spawned before the body runs; on a failed spawn out_ stays null and ready_ false.
    RunningService(const std::vector<std::string>& args, const Environment& env,
                   const std::vector<std::string>& wrapper = {})
        : context_(g_main_context_new()), service_(service_argv(args, wrapper), spawn_options(env))
    {
        if (!process()) {
            ADD_FAILURE() << service_.error();
            return;
        }
        // Only stdout is wrapped in a line reader; stderr is read raw, to its end, by
        // all_of_stderr.
        out_ = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process()));
        // Anything but exactly "ready" within 5 s leaves ready_ false, including end of file or a
        // time-out, for which read_line returns "".
        ready_ = read_line(5s) == "ready";
    }

    ~RunningService()
    {
        g_clear_object(&out_);
        // out_ is released before the context it was read through.
        g_main_context_unref(context_);
    }

    RunningService(const RunningService&) = delete;
    RunningService& operator=(const RunningService&) = delete;

    /// True once the service said it answers calls.
    bool ready() const { return ready_; }
    pid_t pid() const { return service_.pid(); }

    /// Sends signal and returns the exit status, or -1 when it did not exit
    /// by itself within 5 seconds.
    int stop(int signal)
    {
        // The status comes from wait_for_exit, so a child that does not end within 5 s of the
        // signal is force-killed and -1 returned.
        g_subprocess_send_signal(process(), signal);
        return wait_for_exit();
    }

    /// The exit status once it ends by itself within 5 seconds, else -1.
    int wait_for_exit()
    {
        // wait lives on this frame and the callback writes through a pointer to it, so this method
        // must not return before the callback has run.
        struct Wait {
            bool done = false;
        } wait;
        g_autoptr(GCancellable) cancellable = g_cancellable_new();
        // Making context_ the thread default makes the async wait deliver its callback there,
        // where iterate_until dispatches it.
        g_main_context_push_thread_default(context_);
        g_subprocess_wait_async(
            process(), cancellable,
            [](GObject*, GAsyncResult*, gpointer data) { static_cast<Wait*>(data)->done = true; }, &wait);
        if (!iterate_until(context_, wait.done, 5s)) {
            g_cancellable_cancel(cancellable);
            // After cancelling, the loop runs again so that the cancelled callback fires before
            // wait goes out of scope.
            iterate_until(context_, wait.done, 5s);
            // The child is then killed and reaped synchronously, so that it ends before the test
            // does.
            g_subprocess_force_exit(process());
            g_subprocess_wait(process(), nullptr, nullptr);
            g_main_context_pop_thread_default(context_);
            return -1;
        }
        g_main_context_pop_thread_default(context_);
        // A child ended by a signal also gives -1, so a 0 from stop means the service handled the
        // signal and exited with status 0.
        return g_subprocess_get_if_exited(process()) ? g_subprocess_get_exit_status(process()) : -1;
    }

    /// What it wrote to standard output after "ready"; only once it has ended.
    std::string rest_of_stdout() { return read_all(G_INPUT_STREAM(out_)); }
    /// What it wrote to standard error; only once it has ended.
    std::string all_of_stderr() { return read_all(g_subprocess_get_stderr_pipe(process())); }

private:
    std::string read_line(std::chrono::milliseconds limit)
    {
        struct Read {
            GDataInputStream* stream;
            char* line = nullptr;
            bool done = false;
        } read{out_};
        g_autoptr(GCancellable) cancellable = g_cancellable_new();
        g_main_context_push_thread_default(context_);
        g_data_input_stream_read_line_async(
            out_, G_PRIORITY_DEFAULT, cancellable,
            [](GObject*, GAsyncResult* result, gpointer data) {
                auto* read = static_cast<Read*>(data);
                // The line comes without its newline, newly allocated; it is null on end of file,
                // error or cancellation.
                read->line = g_data_input_stream_read_line_finish(read->stream, result, nullptr, nullptr);
                read->done = true;
            },
            &read);
        // On a time-out the read is cancelled and its callback given up to 5 s to run, since read
        // lives on this frame.
        if (!iterate_until(context_, read.done, limit)) {
            g_cancellable_cancel(cancellable);
            iterate_until(context_, read.done, 5s);
        }
        g_main_context_pop_thread_default(context_);
        // g_autofree takes ownership of the line, which frees it whether or not it is null.
        g_autofree char* line = read.line;
        return line ? line : "";
    }

    // Blocking reads of up to 4096 bytes until read returns 0 at end of file or -1 on error;
    // either ends the loop with what was read so far.
    static std::string read_all(GInputStream* stream)
    {
        std::string text;
        char buffer[4096];
        gssize count = 0;
        while ((count = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr)) > 0)
            text.append(buffer, count);
        return text;
    }

    GSubprocess* process() const { return service_.process(); }

    static std::vector<std::string> service_argv(const std::vector<std::string>& args,
                                                 const std::vector<std::string>& wrapper)
    {
        // The wrapper comes first. For example, wrapper {prlimit, --nofile=6} and args {--address,
        // A} give prlimit --nofile=6 <build>/bin/velmor-cgmanager --print-ready --address A.
        std::vector<std::string> argv = wrapper;
        argv.push_back(std::string(KESTRUN_BUILD_DIR) + "/bin/velmor-cgmanager");
        argv.push_back("--print-ready");
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    static SpawnOptions spawn_options(const Environment& env)
    {
        SpawnOptions options;
        options.env = env;
        // Both pipes are needed: ready() reads stdout, and the tests compare stderr.
        options.flags = GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE);
        return options;
    }

    // Owned by the object and unreffed in the destructor; it must be declared before service_,
    // because the spawn in the initialiser list follows it.
    GMainContext* context_;
    Spawned service_;
    GDataInputStream* out_ = nullptr;
    bool ready_ = false;
};

/// A call's outcome: the ids, or the D-Bus error's name and message.
struct Reply {
    std::vector<gint32> ids;
    std::string error_name;
    std::string message;
};

// destination is null on a peer connection, where no bus routes by name. The expected type "(ai)"
// makes GDBus turn a reply of any other type into an error. The call is limited to 5000 ms.
Reply call_manager(GDBusConnection* connection, const char* destination, const std::string& controller,
                   const std::string& group)
{
    Reply reply;
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) result =
        g_dbus_connection_call_sync(connection, destination, kObjectPath, kBusName, "GetTasksRecursive",
                                    g_variant_new("(ss)", controller.c_str(), group.c_str()),
                                    G_VARIANT_TYPE("(ai)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (result == nullptr) {
        // A name comes back only when the error came from a D-Bus error reply; a local failure
        // such as a time-out gets the placeholder.
        g_autofree char* name = g_dbus_error_get_remote_error(error);
        reply.error_name = name ? name : "(not a remote error)";
        // Stripping drops the encoded remote-error prefix from the message, so that message holds
        // the service's own text.
        g_dbus_error_strip_remote_error(error);
        reply.message = error->message;
        return reply;
    }
    g_autoptr(GVariant) ids = g_variant_get_child_value(result, 0);
    gsize count = 0;
    // The int32 array is read in place; count is its number of elements, and assign copies them
    // out before result is freed.
    const auto* data = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
    reply.ids.assign(data, data + count);
    return reply;
}

/// The ids in dbus-send's printed reply, in their order.
std::vector<gint32> ids_printed(const std::string& text)
{
    // Matches dbus-send lines such as "   int32 1234"; other lines, like "array [" and "]", are
    // skipped.
    static const std::regex int32_line(R"(^\s*int32 (-?\d+)$)");
    std::vector<gint32> ids;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        std::smatch match;
        if (std::regex_match(line, match, int32_line))
            ids.push_back(std::stoi(match[1].str()));
    }
    return ids;
}

enum class Mode { Session, Socket };

/// A test with its own running service, on a private bus or on a socket,
/// and a connection to it.
class ServiceTest : public ToolTest, public ::testing::WithParamInterface<Mode> {
protected:
    void SetUp() override
    {
        // Mode decides whether a private bus is made; env is what the service is spawned with, so
        // it inherits the bus address.
        ToolTest::SetUp();
        socket_path = root + "/run/cgmanager/sock";  // its directory is not there yet
        if (GetParam() == Mode::Session) {
            bus = std::make_unique<PrivateBus>();
            ASSERT_FALSE(bus->address().empty());
            env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
        }
        service = std::make_unique<RunningService>(service_args(), env);
        // An ASSERT here returns from SetUp early, leaving service or connection null; TearDown
        // copes with both.
        ASSERT_TRUE(service->ready());
        // Errors from connecting are dropped; a null connection fails the next assertion.
        connection = connect(nullptr);
        ASSERT_NE(connection, nullptr);
    }

    void TearDown() override
    {
        // Every connection goes before the service and the bus do.
        if (connection != nullptr)
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_clear_object(&connection);
        // The service goes before the bus it is a client of.
        service.reset();
        bus.reset();
        ToolTest::TearDown();
    }

    std::vector<std::string> service_args() const
    {
        if (GetParam() == Mode::Session)
            return {"--session"};
        // The same socket_path is given to dbus_send_target and connect, so every caller reaches
        // this one service.
        return {"--address", "unix:path=" + socket_path};
    }

    GDBusConnection* connect(GError** error) const
    {
        // On the bus, MESSAGE_BUS_CONNECTION makes GDBus register with the bus and get a unique
        // name before calls; on the socket it is a plain peer connection that only authenticates.
        if (GetParam() == Mode::Session)
            return g_dbus_connection_new_for_address_sync(
                bus->address().c_str(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                     | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, error);
        const std::string address = "unix:path=" + socket_path;
        return g_dbus_connection_new_for_address_sync(
            address.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, nullptr, error);
    }

    Reply call(const std::string& controller, const std::string& group)
    {
        // Only the bus needs the well-known name to route the call.
        return call_manager(connection, GetParam() == Mode::Session ? kBusName : nullptr, controller, group);
    }

    /// dbus-send's arguments to reach the service, as a caller of its own.
    std::vector<std::string> dbus_send_target() const
    {
        if (GetParam() == Mode::Session)
            return {"--session", std::string("--dest=") + kBusName};
        return {"--peer=unix:path=" + socket_path};
    }

    std::string socket_path;
    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<RunningService> service;
    GDBusConnection* connection = nullptr;
};

TEST_P(ServiceTest, RefusesEveryControllerButFreezer)
{
    // In order: another controller, an empty name, a wrong case, and a comma list that includes
    // freezer; each must be refused with the exact message.
    for (const char* controller : {"cpu", "", "Freezer", "freezer,cpu"}) {
        const Reply reply = call(controller, "");
        EXPECT_EQ(reply.error_name, std::string(kErrorPrefix) + "InvalidController") << controller;
        EXPECT_EQ(reply.message,
                  "Controller '" + std::string(controller) + "' is not supported: only 'freezer' is");
    }
}

TEST_P(ServiceTest, RefusesNamesThatLeaveTheCallersGroup)
{
    // Each of these climbs out of the caller's group or is absolute. "/harnwick/job-1" must be
    // refused as absolute, whatever exists at that path.
    for (const char* group : {"..", "../x", "a/..", "a/../..", "/", "/harnwick/job-1"}) {
        const Reply reply = call("freezer", group);
        EXPECT_EQ(reply.error_name, std::string(kErrorPrefix) + "InvalidGroup") << group;
        // The message must quote the refused name.
        EXPECT_NE(reply.message.find(group), std::string::npos) << reply.message;
        EXPECT_TRUE(reply.ids.empty());
    }
}

TEST_P(ServiceTest, AMissingGroupIsAnErrorThatNamesIt)
{
    // "tasks" is a file of the caller's group, not a group below it.
    for (const char* group : {"kestrun-no-such-group/job-1", "tasks"}) {
        const Reply reply = call("freezer", group);
        EXPECT_EQ(reply.error_name, std::string(kErrorPrefix) + "NoSuchGroup") << group;
        EXPECT_NE(reply.message.find(group), std::string::npos) << reply.message;
    }
}

TEST_P(ServiceTest, TheCallersOwnGroupHoldsTheCallerOnce)
{
    // The test process is in its own group, so its pid must be listed exactly once.
    const Reply reply = call("freezer", "");
    ASSERT_EQ(reply.error_name, "") << reply.message;
    EXPECT_EQ(std::count(reply.ids.begin(), reply.ids.end(), gint32(getpid())), 1);
    EXPECT_TRUE(std::is_sorted(reply.ids.begin(), reply.ids.end()));
    // On a sorted list, no two equal neighbours means no duplicates.
    EXPECT_EQ(std::adjacent_find(reply.ids.begin(), reply.ids.end()), reply.ids.end());
}

TEST_P(ServiceTest, SigtermAndSigintEndItCleanly)
{
    // SIGTERM stops SetUp's service; SIGINT stops one started here. Each must exit 0 silently and
    // leave nothing at socket_path; symlink_status also catches a dangling link.
    for (const int signal : {SIGTERM, SIGINT}) {
        if (!service) {
            service = std::make_unique<RunningService>(service_args(), env);
            ASSERT_TRUE(service->ready()) << strsignal(signal);
        }
        EXPECT_EQ(service->stop(signal), 0) << strsignal(signal);
        EXPECT_EQ(service->rest_of_stdout(), "");
        EXPECT_EQ(service->all_of_stderr(), "");
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket_path)))
            << strsignal(signal);
        // service is left null, so the next pass starts a fresh one and TearDown skips it.
        service.reset();
    }
    // The name is free again for the next one.
    if (GetParam() == Mode::Session) {
        RunningService next(service_args(), env);
        EXPECT_TRUE(next.ready());
    }
}

/// Real cgroups of the test's own, with sleeping processes in them, taken
/// down again whatever happens.
class TestCgroups {
public:
    /// Groups at top and below; members_file is where a pid is written to move it.
    TestCgroups(std::string top, std::string members_file)
        : top_(std::move(top)), members_file_(std::move(members_file))
    {
    }

    ~TestCgroups()
    {
        // Tasks must be gone before their groups can be removed.
        sleepers_.clear();  // killed and reaped, so that their groups can go
        // A group is removable once its last task is reaped; give the kernel a
        // moment rather than leave groups behind.
        for (auto group = created_.rbegin(); group != created_.rend(); ++group) {
            // Groups are removed newest first, so children go before their parents. Each is
            // retried only while rmdir fails with EBUSY, up to 100 times at 10 ms, about 1 s per
            // group.
            for (int attempt = 0; attempt < 100 && rmdir(group->c_str()) != 0 && errno == EBUSY; ++attempt)
                g_usleep(10000);
        }
    }

    TestCgroups(const TestCgroups&) = delete;
    TestCgroups& operator=(const TestCgroups&) = delete;

    // "" stands for the top group itself.
    std::string path(const std::string& group) const { return group.empty() ? top_ : top_ + "/" + group; }

    /// Makes the group; an error text, empty on success.
    std::string add_group(const std::string& group)
    {
        if (mkdir(path(group).c_str(), 0755) != 0)
            return "cannot create " + path(group) + ": " + g_strerror(errno);
        // Only directories made here are recorded, so the destructor never removes a group it did
        // not create.
        created_.push_back(path(group));
        return "";
    }

    /// Starts a sleeping process and moves it into group; its pid, or -1.
    pid_t add_sleeper(const std::string& group)
    {
        // Thirty seconds outlasts each test's use of the sleeper; the process ends when its
        // Spawned is cleared in the destructor.
        Spawned sleeper({"sleep", "30"});
        const pid_t pid = sleeper.pid();
        if (pid == 0)
            return -1;
        // The sleeper is kept even when the move below fails, so that it is still taken down with
        // the rest.
        sleepers_.push_back(std::move(sleeper));
        return move_into(group, pid) ? pid : -1;
    }

    bool move_into(const std::string& group, pid_t pid) const
    {
        // members_file_ is "tasks" for the v1 tree and "cgroup.procs" for v2; the kernel moves the
        // process whose decimal pid is written there.
        const std::string members = path(group) + "/" + members_file_;
        const int fd = open(members.c_str(), O_WRONLY);
        if (fd < 0)
            return false;
        const std::string text = std::to_string(pid);
        const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
        // Success needs the whole pid text written and close to succeed.
        return close(fd) == 0 && written;
    }

private:
    std::string top_;
    std::string members_file_;
    std::vector<std::string> created_;
    std::vector<Spawned> sleepers_;
};

// A caller inside the top group asks for its own group and for groups below it.
TEST_P(ServiceTest, ListsTheTasksOfRealFreezerGroupsAndAllBelow)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "creating freezer cgroups needs root";
    const auto hierarchy = freezer_hierarchy(read_file("/proc/self/mountinfo"));
    if (!hierarchy || hierarchy->unified)
        GTEST_SKIP() << "no cgroup v1 freezer hierarchy is mounted here";

    // A random 8-hex-digit suffix gives each run a top group of its own.
    g_autofree char* name = g_strdup_printf("kestrun-test-%08x", g_random_int());
    TestCgroups groups(hierarchy->mount_point + "/" + name, "tasks");
    // Creating the top group can be refused; that skips the test instead of failing it.
    const std::string refused = groups.add_group("");
    if (!refused.empty())
        GTEST_SKIP() << refused;
    for (const char* group : {"harnwick", "harnwick/job-1", "other"})
        ASSERT_EQ(groups.add_group(group), "");
    // One sleeper each in the top group, in harnwick/job-1 and in other; harnwick itself holds
    // none.
    const pid_t in_top = groups.add_sleeper("");
    const pid_t in_job = groups.add_sleeper("harnwick/job-1");
    const pid_t in_other = groups.add_sleeper("other");
    ASSERT_GT(in_top, 0);
    ASSERT_GT(in_job, 0);
    ASSERT_GT(in_other, 0);

    // The shell joins the top group, says who it is, and becomes the caller:
    // dbus-send is single-threaded, so the caller is exactly one task.
    std::vector<std::string> caller{"/bin/sh", "-c", "echo $$ > \"$0\" && echo $$ && exec \"$@\"",
                                    groups.path("") + "/tasks", path_of("dbus-send")};
    for (const auto& arg : dbus_send_target())
        caller.push_back(arg);
    for (const char* arg : {"--print-reply", "--reply-timeout=5000", kObjectPath, kMethod, "string:freezer"})
        caller.push_back(arg);

    struct Case {
        std::string group;
        std::vector<gint32> expected;  // the caller's own id is added for ""
    };
    // "" lists all three sleepers and the caller; "harnwick" lists job-1's sleeper because the
    // listing includes groups below; "other/" checks that a trailing slash is accepted.
    for (const Case& test : {Case{"", {in_top, in_job, in_other}}, Case{"harnwick", {in_job}},
                             Case{"harnwick/job-1", {in_job}}, Case{"other/", {in_other}}}) {
        std::vector<std::string> argv = caller;
        argv.push_back("string:" + test.group);
        const RunResult result = run_program(argv, env, 10s);
        ASSERT_EQ(result.status, 0) << test.group << ": " << result.err;
        // atoi reads the pid the shell printed on the first line, before dbus-send's reply.
        const pid_t caller_pid = std::atoi(result.out.c_str());
        ASSERT_GT(caller_pid, 0) << result.out;

        std::vector<gint32> expected = test.expected;
        if (test.group.empty())
            expected.push_back(caller_pid);
        // The expected list is sorted to match the service's sorted answer.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ids_printed(result.out), expected) << "group '" << test.group << "'";
    }
}

INSTANTIATE_TEST_SUITE_P(Both, ServiceTest, ::testing::Values(Mode::Session, Mode::Socket),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             // The two instances are named SessionBus and Socket.
                             return info.param == Mode::Session ? "SessionBus" : "Socket";
                         });

using SessionServiceTest = ToolTest;

TEST_F(SessionServiceTest, ASecondServiceCannotTakeTheName)
{
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    RunningService first({"--session"}, env);
    ASSERT_TRUE(first.ready());
    // The second service asks for the name the first holds.
    RunningService second({"--session"}, env);
    EXPECT_FALSE(second.ready());
    // It must fail to start, exit with 1 and log exactly one line, while the first still stops
    // cleanly.
    EXPECT_EQ(second.wait_for_exit(), 1);
    EXPECT_EQ(log_lines(second.all_of_stderr()),
              std::vector<std::string>{
                  "velmor-cgmanager: the name org.linuxcontainers.cgmanager0_0 is not ours on the "
                  "session bus"});
    EXPECT_EQ(first.stop(SIGTERM), 0);
}

class SocketServiceTest : public ToolTest {
protected:
    void SetUp() override
    {
        ToolTest::SetUp();
        // The socket sits directly in root, so the directory exists before the service starts.
        socket_path = root + "/sock";
        address = "unix:path=" + socket_path;
    }

    /// True when a GDBus peer connection gets an answer for "".
    bool answers() const
    {
        // A new connection per call; the reply counts only when there is no error and at least one
        // id, since the caller's own pid is in its group.
        g_autoptr(GDBusConnection) connection = g_dbus_connection_new_for_address_sync(
            address.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, nullptr, nullptr);
        if (connection == nullptr)
            return false;
        const Reply reply = call_manager(connection, nullptr, "freezer", "");
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        return reply.error_name.empty() && !reply.ids.empty();
    }

    std::string socket_path;
    std::string address;
};

TEST_F(SocketServiceTest, TheSocketIsItsOwnersAloneWhateverTheUmask)
{
    // The child inherits umask 0 at spawn; the old mask is restored at once, so the rest of the
    // test is unaffected.
    const mode_t umask_before = umask(0);
    RunningService running({"--address", address}, env);
    umask(umask_before);
    ASSERT_TRUE(running.ready());
    struct stat status {};
    ASSERT_EQ(stat(socket_path.c_str(), &status), 0);
    // Masking with 07777 also takes in the setuid, setgid and sticky bits; the mode must be
    // exactly 0600.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_TRUE(answers());
    EXPECT_EQ(running.stop(SIGTERM), 0);
}

// Silent peers cost the service a descriptor each while they hold a
// handshake; with as few descriptors as a default limit gives, holding them
// all would leave none for a caller.
TEST_F(SocketServiceTest, SilentPeersNeitherShutOutACallerNorFloodTheLog)
{
    // prlimit caps the service at 128 descriptors, fewer than the 250 silent peers made below.
    RunningService running({"--address", address}, env, {path_of("prlimit"), "--nofile=128"});
    ASSERT_TRUE(running.ready());
    g_autoptr(GSocketAddress) where = g_unix_socket_address_new(socket_path.c_str());
    std::vector<RefPtr<GSocket>> silent;
    const auto connecting_until = std::chrono::steady_clock::now() + time_bound(5s);
    // Non-blocking connects that send nothing. A refused connect sleeps 1 ms and retries, until
    // 250 peers connect or the time runs out.
    while (silent.size() < 250 && std::chrono::steady_clock::now() < connecting_until) {
        RefPtr<GSocket> peer(
            g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr));
        g_socket_set_blocking(peer.get(), FALSE);
        if (g_socket_connect(peer.get(), where, nullptr, nullptr))
            silent.push_back(std::move(peer));
        else
            g_usleep(1000);  // the service's backlog is full for now
    }
    EXPECT_EQ(silent.size(), 250u);

    const auto start = std::chrono::steady_clock::now();
    // A real caller must still get ids, and within the time bound measured below.
    const RunResult caller =
        run_program({path_of("dbus-send"), "--peer=" + address, "--print-reply", "--reply-timeout=5000",
                     kObjectPath, kMethod, "string:freezer", "string:"},
                    env, 10s);
    EXPECT_EQ(caller.status, 0) << caller.err;
    EXPECT_FALSE(ids_printed(caller.out).empty()) << caller.out;
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(waited.count(), time_bound(2s).count());

    // The newest silent peer is still in its handshake: its time runs out.
    ASSERT_FALSE(silent.empty());
    GSocket* newest = silent.back().get();
    // Blocking with a 6 s timeout: receive returns 0 only at end of file, when the service has
    // closed this peer. A time-out or error returns -1 and fails the check.
    g_socket_set_blocking(newest, TRUE);
    g_socket_set_timeout(newest, 6);
    char byte = 0;
    EXPECT_EQ(g_socket_receive(newest, &byte, 1, nullptr, nullptr), 0) << "a silent peer was kept";
    EXPECT_EQ(running.stop(SIGTERM), 0);
    // Empty stderr shows the dropped peers were not logged.
    EXPECT_EQ(running.all_of_stderr(), "");
}

/// Seconds of processor time a process has used.
double cpu_seconds(pid_t pid)
{
    // A missing or unreadable file falls back to ")  ", which yields no fields and so 0 seconds.
    const std::vector<std::string> lines = read_lines("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat = lines.empty() ? ")  " : lines[0];
    // The command name in parentheses may contain spaces, so fields start two characters past the
    // last ')'; the first field after it is field 3, the state.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    // Fields 14 and 15 are utime and stime in clock ticks; for example, 150 ticks at 100 ticks per
    // second is 1.5 s.
    for (int index = 3; fields >> field && index <= 15; ++index)
        if (index >= 14)  // utime and stime
            ticks += std::atol(field.c_str());
    return double(ticks) / sysconf(_SC_CLK_TCK);
}

// With no descriptor left for a peer (the limit is what it holds once it
// listens), every accept fails.
TEST_F(SocketServiceTest, OutOfDescriptorsItPausesAcceptingAndSaysSoOnce)
{
    // A limit of 6 descriptors leaves none for an accepted peer, so each accept fails with "Too
    // many open files".
    RunningService running({"--address", address}, env, {path_of("prlimit"), "--nofile=6"});
    ASSERT_TRUE(running.ready());
    g_autoptr(GSocketAddress) where = g_unix_socket_address_new(socket_path.c_str());
    std::vector<RefPtr<GSocket>> waiting;
    // Five blocking connects; they complete without the service accepting them.
    for (int i = 0; i < 5; ++i) {
        waiting.emplace_back(
            g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr));
        EXPECT_TRUE(g_socket_connect(waiting.back().get(), where, nullptr, nullptr));
    }
    const double cpu_before = cpu_seconds(running.pid());
    g_usleep(G_USEC_PER_SEC);
    // Less than 0.2 s of processor time over one second of waiting shows it is not retrying accept
    // in a loop.
    EXPECT_LT(cpu_seconds(running.pid()) - cpu_before, 0.2) << "it spins on a failing accept";
    EXPECT_EQ(running.stop(SIGTERM), 0);
    // Exactly one line on stderr for all five failed peers.
    EXPECT_EQ(running.all_of_stderr(),
              "velmor-cgmanager: cannot accept a peer: Error accepting connection: Too many open files\n");
}

/// Kibibytes of a process's memory, as /proc/<pid>/status reports field.
long memory_kib(pid_t pid, const std::string& field)
{
    // A line counts only when it begins with field and a colon; atol skips the spaces after it and
    // stops at " kB". -1 means the field was not found.
    for (const std::string& line : read_lines("/proc/" + std::to_string(pid) + "/status"))
        if (line.rfind(field + ":", 0) == 0)
            return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

// A peer that authenticates and then only sends, never reading an answer.
TEST_F(SocketServiceTest, APeerThatReadsNoRepliesIsDropped)
{
    RunningService running({"--address", address}, env);
    ASSERT_TRUE(running.ready());
    g_autoptr(GSocketClient) client = g_socket_client_new();
    g_autoptr(GSocketAddress) where = g_unix_socket_address_new(socket_path.c_str());
    g_autoptr(GSocketConnection) peer =
        g_socket_client_connect(client, G_SOCKET_CONNECTABLE(where), nullptr, nullptr);
    ASSERT_NE(peer, nullptr);
    // The credentials message comes first, before any authentication text.
    ASSERT_TRUE(g_unix_connection_send_credentials(G_UNIX_CONNECTION(peer), nullptr, nullptr));
    GSocket* socket = g_socket_connection_get_socket(peer);
    g_socket_set_timeout(socket, 10);
    // EXTERNAL names the user by its uid's decimal digits, in hex.
    std::string auth = "AUTH EXTERNAL ";
    // Each decimal digit becomes its ASCII code in hex, '0'-'9' being 0x30-0x39; for example, uid
    // 1000 gives "31303030".
    for (const char digit : std::to_string(getuid()))
        auth += "3" + std::string(1, digit);
    auth += "\r\n";
    ASSERT_EQ(g_socket_send(socket, auth.data(), auth.size(), nullptr, nullptr), gssize(auth.size()));
    char answer[256] = {};
    ASSERT_GT(g_socket_receive(socket, answer, sizeof answer - 1, nullptr, nullptr), 0);
    // An accepting server answers "OK " followed by its guid; BEGIN then ends authentication.
    ASSERT_EQ(std::string(answer).rfind("OK ", 0), 0u) << answer;
    ASSERT_EQ(g_socket_send(socket, "BEGIN\r\n", 7, nullptr, nullptr), 7);

    g_autoptr(GDBusMessage) call =
        g_dbus_message_new_method_call(nullptr, kObjectPath, kBusName, "GetTasksRecursive");
    g_dbus_message_set_body(call, g_variant_new("(ss)", "freezer", ""));
    g_dbus_message_set_serial(call, 1);
    gsize size = 0;
    g_autofree guchar* blob = g_dbus_message_to_blob(call, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
    ASSERT_NE(blob, nullptr);
    int sent = 0;
    g_autoptr(GError) error = nullptr;
    // The same serialized call is sent again and again without reading any reply. The loop ends
    // when a send fails or is short, or after 100000 sends.
    while (sent < 100000
           && g_socket_send(socket, reinterpret_cast<char*>(blob), size, nullptr, &error) == gssize(size))
        ++sent;
    EXPECT_LT(sent, 100000) << "the peer was never dropped";
    // A send that failed by timing out, after the 10 s limit set above, means the service stopped
    // reading but kept the peer.
    EXPECT_FALSE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) << "the service stopped reading";
    // VmHWM is the peak resident size; under 64 MiB shows the unread replies were not piled up in
    // memory.
    EXPECT_LT(memory_kib(running.pid(), "VmHWM"), 64 * 1024);
    // Other callers are still served after the dropped peer.
    EXPECT_TRUE(answers());
    EXPECT_EQ(running.stop(SIGTERM), 0);
}

TEST_F(SocketServiceTest, ReplacesAStaleSocketButNotALiveOne)
{
    {
        // Bound and closed without listening: what a killed service leaves.
        g_autoptr(GSocket) stale =
            g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr);
        g_autoptr(GSocketAddress) where = g_unix_socket_address_new(socket_path.c_str());
        // The socket file stays when the socket is freed at the end of this block.
        ASSERT_TRUE(g_socket_bind(stale, where, FALSE, nullptr));
    }
    ASSERT_TRUE(std::filesystem::is_socket(socket_path));

    // The first service must replace the stale file and answer.
    RunningService first({"--address", address}, env);
    ASSERT_TRUE(first.ready());
    EXPECT_TRUE(answers());

    // The second must find the first alive, exit with 1 and give exactly this message.
    RunningService second({"--address", address}, env);
    EXPECT_FALSE(second.ready());
    EXPECT_EQ(second.wait_for_exit(), 1);
    EXPECT_EQ(second.all_of_stderr(),
              "velmor-cgmanager: " + address + ": another service is listening on " + socket_path + "\n");
    EXPECT_TRUE(answers());
    EXPECT_EQ(first.stop(SIGTERM), 0);
}

// A service too busy to accept (here stopped, its queue full) is alive: no
// second one takes its path. And at its end a service removes its own socket
// only, not one made at the path after its own was removed.
TEST_F(SocketServiceTest, ABusyServiceKeepsItsPathAndAnEndingOneLeavesOthersTheirs)
{
    RunningService first({"--address", address}, env);
    ASSERT_TRUE(first.ready());
    // Stopped, the first service accepts nothing, so its queue fills.
    ASSERT_EQ(kill(first.pid(), SIGSTOP), 0);
    g_autoptr(GSocketAddress) where = g_unix_socket_address_new(socket_path.c_str());
    std::vector<RefPtr<GSocket>> queued;
    // Non-blocking connects until one is refused, which means the queue is full, or until 1024 are
    // queued.
    for (bool full = false; !full && queued.size() < 1024;) {
        queued.emplace_back(
            g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr));
        g_socket_set_blocking(queued.back().get(), FALSE);
        full = !g_socket_connect(queued.back().get(), where, nullptr, nullptr);
    }
    RunningService second({"--address", address}, env);
    EXPECT_FALSE(second.ready());
    EXPECT_EQ(second.wait_for_exit(), 1);
    EXPECT_EQ(second.all_of_stderr(),
              "velmor-cgmanager: " + address + ": another service is listening on " + socket_path + "\n");
    // The queued peers are dropped before the first service runs again.
    queued.clear();
    ASSERT_EQ(kill(first.pid(), SIGCONT), 0);

    // The first service's socket is removed by hand, so the third makes a new one at the same
    // path.
    ASSERT_EQ(unlink(socket_path.c_str()), 0);
    RunningService third({"--address", address}, env);
    ASSERT_TRUE(third.ready());
    // When the first ends it must leave the third's socket in place, which answers() then reaches.
    EXPECT_EQ(first.stop(SIGTERM), 0);
    EXPECT_TRUE(answers());
    EXPECT_EQ(third.stop(SIGTERM), 0);
}

// Peers that connect and never call cannot shut a caller out: past the
// service's 256, each newcomer ends the one idle longest.
TEST_F(SocketServiceTest, IdlePeersDoNotShutOutACaller)
{
    RunningService running({"--address", address}, env);
    ASSERT_TRUE(running.ready());
    std::vector<RefPtr<GDBusConnection>> idle;
    // 300 idle peers, past the service's 256; every one must still connect.
    for (int i = 0; i < 300; ++i) {
        idle.emplace_back(g_dbus_connection_new_for_address_sync(
            address.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, nullptr, nullptr));
        ASSERT_NE(idle.back(), nullptr) << "peer " << i;
    }
    EXPECT_TRUE(answers());
    // The idle peers go before the service is stopped.
    idle.clear();
    EXPECT_EQ(running.stop(SIGTERM), 0);
}

TEST_F(SocketServiceTest, AnswersOnlyPeersOfItsOwnUserOrRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "calling as another user needs root";
    RunningService running({"--address", address}, env);
    ASSERT_TRUE(running.ready());
    // Let anyone reach the socket, so that only the service's own check can refuse.
    ASSERT_EQ(chmod(root.c_str(), 0711), 0);
    ASSERT_EQ(chmod(socket_path.c_str(), 0777), 0);

    const std::vector<std::string> dbus_send{path_of("dbus-send"), "--peer=" + address,
                                             "--print-reply",      "--reply-timeout=5000",
                                             kObjectPath,          kMethod,
                                             "string:freezer",     "string:"};
    // The test runs as root here, so this call must be answered.
    const RunResult as_root = run_program(dbus_send, env, 10s);
    EXPECT_EQ(as_root.status, 0) << as_root.err;
    EXPECT_FALSE(ids_printed(as_root.out).empty()) << as_root.out;

    // setpriv runs dbus-send as uid and gid 65534 with no supplementary groups; the call must fail
    // without ids.
    std::vector<std::string> as_nobody{path_of("setpriv"), "--reuid=65534", "--regid=65534",
                                       "--clear-groups"};
    as_nobody.insert(as_nobody.end(), dbus_send.begin(), dbus_send.end());
    const RunResult refused = run_program(as_nobody, env, 10s);
    EXPECT_NE(refused.status, 0);
    EXPECT_TRUE(ids_printed(refused.out).empty()) << refused.out;
    EXPECT_EQ(running.stop(SIGTERM), 0);
}

// Where a machine has no v1 freezer hierarchy the service reads the cgroup v2
// tree. A private mount namespace without the freezer mount makes this
// machine such a one, for the service alone.
TEST_F(SocketServiceTest, ReadsTheUnifiedTreeWhereNoFreezerIsMounted)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "creating cgroups and unmounting in a mount namespace needs root";
    std::string unified_mount;
    std::string freezer_mount;
    // Takes the first cgroup v2 mount whose root is "/" and a v1 freezer mount, if there is one.
    for (const std::string& line : read_lines("/proc/self/mountinfo")) {
        const auto hierarchy = freezer_hierarchy(line);
        if (hierarchy && hierarchy->unified && unified_mount.empty() && hierarchy->root == "/")
            unified_mount = hierarchy->mount_point;
        else if (hierarchy && !hierarchy->unified)
            freezer_mount = hierarchy->mount_point;
    }
    if (unified_mount.empty())
        GTEST_SKIP() << "no cgroup v2 tree is mounted here";
    const std::string own_group = group_of_process(read_file("/proc/self/cgroup"), true).value_or("");
    // Groups can be made below the test only when it sits in the v2 root.
    if (own_group != "/")
        GTEST_SKIP() << "the test runs in cgroup v2 group '" << own_group
                     << "', where it cannot make groups of its own";
    // Probes whether unshare can make a mount namespace here, and skips if it cannot.
    const RunResult unshare = run_program({path_of("unshare"), "--mount", "/bin/true"}, env, 5s);
    if (unshare.status != 0)
        GTEST_SKIP() << "no private mount namespace: " << unshare.err;

    g_autofree char* name = g_strdup_printf("kestrun-test-%08x", g_random_int());
    TestCgroups groups(unified_mount + "/" + name, "cgroup.procs");
    const std::string refused = groups.add_group("");
    if (!refused.empty())
        GTEST_SKIP() << refused;
    ASSERT_EQ(groups.add_group("job"), "");
    const pid_t in_top = groups.add_sleeper("");
    const pid_t in_job = groups.add_sleeper("job");
    ASSERT_GT(in_top, 0);
    ASSERT_GT(in_job, 0);

    // The service gets a private mount namespace. When a freezer is mounted, the shell unmounts it
    // ($0) there and execs the service ($@), so only the service loses the mount.
    std::vector<std::string> wrapper{path_of("unshare"), "--mount", "--propagation", "private"};
    if (!freezer_mount.empty())
        wrapper.insert(wrapper.end(), {"/bin/sh", "-c", "umount \"$0\" && exec \"$@\"", freezer_mount});
    RunningService running({"--address", address}, env, wrapper);
    ASSERT_TRUE(running.ready());

    // The test itself is in the root of the v2 tree: the groups are below it.
    g_autoptr(GDBusConnection) connection = g_dbus_connection_new_for_address_sync(
        address.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, nullptr, nullptr);
    ASSERT_NE(connection, nullptr);
    std::vector<gint32> both{in_top, in_job};
    std::sort(both.begin(), both.end());
    // name lists both sleepers, since groups below are included; name/job lists only its own.
    EXPECT_EQ(call_manager(connection, nullptr, "freezer", name).ids, both);
    EXPECT_EQ(call_manager(connection, nullptr, "freezer", std::string(name) + "/job").ids,
              std::vector<gint32>{in_job});
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    EXPECT_EQ(running.stop(SIGTERM), 0);
}

TEST_F(SocketServiceTest, RefusesCommandLinesWithoutExactlyOnePlaceToServe)
{
    const std::vector<std::vector<std::string>> command_lines{
        {},
        {"--session", "--address", address},
        {"--address", "tcp:host=localhost,port=0"},
        {"--address", "unix:path=relative/sock"},
        {"--address", "unix:path=" + socket_path + ",guid=0"},
        {"--session", "extra"},
        {"--no-such-option"},
    };
    for (const auto& args : command_lines) {
        const RunResult result = run("velmor-cgmanager", args, 5s);
        std::string shown;
        for (const auto& arg : args)
            shown += " " + arg;
        EXPECT_EQ(result.status, 1) << shown;
        EXPECT_EQ(result.out, "") << shown;
        // Each refusal must exit 1, print nothing on stdout, begin stderr with the program's name,
        // and create no socket.
        EXPECT_EQ(result.err.rfind("velmor-cgmanager: ", 0), 0u) << shown << ": " << result.err;
        EXPECT_FALSE(std::filesystem::exists(socket_path)) << shown;
    }
}

TEST_F(SocketServiceTest, HelpIsInTheUsersCharacterSetAndVersionIsTheProjects)
{
    const RunResult help = run("velmor-cgmanager", {"--help"}, 5s);
    EXPECT_EQ(help.status, 0);
    // The usage line holds a non-ASCII ellipsis.
    EXPECT_NE(help.out.find("velmor-cgmanager [OPTION…] - answer GetTasksRecursive"), std::string::npos)
        << help.out;
    EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;

    // --version must print exactly the program's name and version, exit 0 and write nothing to
    // stderr.
    expect_run(run("velmor-cgmanager", {"--version"}, 5s),
               std::string("velmor-cgmanager ") + KESTRUN_VERSION + "\n", "", 0);
    EXPECT_FALSE(std::filesystem::exists(socket_path));
}

}  // namespace
