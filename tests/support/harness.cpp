/*
 * Runs the programs under test and checks what they print. run_program spawns a program through
 * Spawned in a process group of its own and reads its output pipes asynchronously on a private
 * main context. It loops until the program has exited and both pipes have closed, or until a
 * linger or deadline has passed, and on timeout it kills the whole group. When KESTRUN_MEMCHECK is
 * set, build programs run under valgrind and its report becomes test failures. ToolTest gives each
 * test a temporary root with its own XDG directories and environment.
 */
#include "harness.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <signal.h>
#include <unistd.h>

#include <gio/gio.h>
#include <glib-unix.h>

#include "wait-bound.h"

#ifndef KESTRUN_BUILD_DIR
#error "KESTRUN_BUILD_DIR must name the build tree"
#endif
#ifndef KESTRUN_DOUBLE_DIR
#error "KESTRUN_DOUBLE_DIR must name the directory of the scripted launch library"
#endif

namespace {

// One of a program's output pipes, read as it writes.
struct Pipe {
    GInputStream* stream = nullptr;
    GCancellable* cancellable = nullptr;
    std::string data;
    // Becomes true on end of file, a read error or cancellation; until then a pending read may
    // still write into buffer, so the Pipe must outlive it.
    bool closed = false;
    char buffer[4096];
};

void read_cb(GObject* source, GAsyncResult* result, gpointer user_data)
{
    auto* pipe = static_cast<Pipe*>(user_data);
    const gssize count = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
    // Zero is end of file and -1 an error, including the cancellation run_program makes, so either
    // one ends the chain of reads.
    if (count <= 0) {
        pipe->closed = true;
        return;
    }
    pipe->data.append(pipe->buffer, count);
    g_input_stream_read_async(pipe->stream, pipe->buffer, sizeof pipe->buffer, G_PRIORITY_DEFAULT,
                              pipe->cancellable, read_cb, pipe);
}

void start_reading(Pipe& pipe, GInputStream* stream, GCancellable* cancellable)
{
    pipe.stream = stream;
    pipe.cancellable = cancellable;
    g_input_stream_read_async(stream, pipe.buffer, sizeof pipe.buffer, G_PRIORITY_DEFAULT, cancellable,
                              read_cb, &pipe);
}

// Stores the reaping time; run_program reads 0 as still running and measures its linger from this
// value.
void waited_cb(GObject* source, GAsyncResult* result, gpointer user_data)
{
    g_subprocess_wait_finish(G_SUBPROCESS(source), result, nullptr);
    *static_cast<gint64*>(user_data) = g_get_monotonic_time();
}

// Puts valgrind in front of argv, see run_program, with its reports going to
// a file of their own: the program's standard error stays the program's.
// Returns that file, or "" when the program runs as it is.
std::string under_memcheck(std::vector<std::string>& argv, Environment& env,
                           std::chrono::milliseconds& timeout)
{
    const char* suppressions = g_getenv("KESTRUN_MEMCHECK");
    // Only programs under the build tree are wrapped, so a system tool in argv[0] runs as it is.
    if (!suppressions || argv[0].rfind(KESTRUN_BUILD_DIR "/", 0) != 0)
        return {};
    g_autofree char* log = nullptr;
    const int fd = g_file_open_tmp("kestrun-memcheck-XXXXXX", &log, nullptr);
    if (fd < 0) {
        ADD_FAILURE() << "cannot make a file for memcheck's report";
        return {};
    }
    close(fd);
    const std::vector<std::string> valgrind{"valgrind",
                                            "--quiet",
                                            "--error-exitcode=99",
                                            "--child-silent-after-fork=yes",
                                            "--leak-check=full",
                                            "--show-leak-kinds=definite,indirect",
                                            "--errors-for-leak-kinds=definite,indirect",
                                            "--num-callers=40",
                                            std::string("--suppressions=") + suppressions,
                                            std::string("--log-file=") + log};
    argv.insert(argv.begin(), valgrind.begin(), valgrind.end());
    // GLib's slice allocator and lazily cleared pointers would hide leaks.
    env.emplace("G_SLICE", "always-malloc");
    env.emplace("G_DEBUG", "gc-friendly");
    // Valgrind takes seconds to start; the programs' own waits grow tenfold, but
    // a timeout is mostly spent on work that slows down less.
    timeout = timeout * 4 + std::chrono::seconds(10);
    // The caller gets the longer timeout through the reference: for example 5000 ms becomes 5000 *
    // 4 + 10000 = 30000 ms.
    return log;
}

// Fails the test with what memcheck reported ("==pid==" lines; its own
// "--pid--" warnings, such as a system call it does not know, are not about
// the program), and removes the report file.
void check_memcheck_log(const std::string& log, const std::string& program)
{
    std::string errors;
    // Each line starting with "==" counts as an error; an empty or missing report fails nothing.
    for (const auto& line : read_lines(log))
        if (line.rfind("==", 0) == 0)
            errors += line + "\n";
    std::remove(log.c_str());
    if (!errors.empty())
        ADD_FAILURE() << "memcheck found errors in " << program << ":\n" << errors;
}

}  // namespace

// A value of stdout_to, not a path: the program then gets a pipe whose reading end is already
// closed, so its writes to standard output fail.
const std::string closed_pipe = "|closed pipe|";

void expect_run(const RunResult& r, const std::string& out, const std::string& err, int status,
                const std::string& context, const char* file, int line)
{
    // When any of the three differs, all are printed at the caller's file and line, with a leading
    // * on each one that differs.
    if (r.out == out && r.err == err && r.status == status)
        return;
    using ::testing::PrintToString;
    ADD_FAILURE_AT(file, line) << context << (context.empty() ? "" : "\n")
                               << (r.out == out ? "  out:    " : "* out:    ") << PrintToString(r.out)
                               << "\n  wanted: " << PrintToString(out) << "\n"
                               << (r.err == err ? "  err:    " : "* err:    ") << PrintToString(r.err)
                               << "\n  wanted: " << PrintToString(err) << "\n"
                               << (r.status == status ? "  status: " : "* status: ") << r.status
                               << ", wanted " << status;
}

void pass_sanitizer_options(std::map<std::string, std::string>& env)
{
    // emplace keeps any value the test set itself; only unset sanitizer options are copied from
    // the test's own environment.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = g_getenv(name))
            env.emplace(name, value);
}

RunResult run_program(std::vector<std::string> argv, Environment env, std::chrono::milliseconds timeout,
                      const std::string& stdout_to)
{
    RunResult result;
    // A thread-default context of its own, so the asynchronous reads and wait dispatch only in
    // this function's loop.
    g_autoptr(GMainContext) context = g_main_context_new();
    g_main_context_push_thread_default(context);
    const std::string program = argv[0];
    // May put valgrind in front of argv and lengthen timeout; program keeps the name from before
    // that, for the report.
    const std::string memcheck_log = under_memcheck(argv, env, timeout);

    // Standard input is /dev/null: no program under test reads it. A process
    // group of its own, so that a timeout ends whatever it started too.
    SpawnOptions options;
    options.env = env;
    options.flags = GSubprocessFlags((stdout_to.empty() ? G_SUBPROCESS_FLAGS_STDOUT_PIPE : 0)
                                     | G_SUBPROCESS_FLAGS_STDERR_PIPE);
    options.own_group = true;
    if (stdout_to == closed_pipe) {
        int ends[2];
        if (!g_unix_open_pipe(ends, FD_CLOEXEC, nullptr)) {
            g_main_context_pop_thread_default(context);
            ADD_FAILURE() << "cannot make a pipe";
            return result;
        }
        // Only the writing end goes to the program, and with no reader left, its writes meet a
        // broken pipe.
        close(ends[0]);
        options.stdout_fd = ends[1];
    } else {
        // An empty stdout_to leaves stdout_path empty, which Spawned ignores, so the pipe asked
        // for through the flags is used.
        options.stdout_path = stdout_to;
    }
    Spawned spawned(argv, options);
    GSubprocess* process = spawned.process();
    if (!process) {
        g_main_context_pop_thread_default(context);
        ADD_FAILURE() << spawned.error();
        return result;
    }
    // 0: the program has already ended and been reaped.
    const pid_t group = spawned.pid();

    g_autoptr(GCancellable) cancellable = g_cancellable_new();
    Pipe out, err;
    if (stdout_to.empty())
        start_reading(out, g_subprocess_get_stdout_pipe(process), cancellable);
    else
        out.closed = true;
    start_reading(err, g_subprocess_get_stderr_pipe(process), cancellable);
    gint64 exited_at = 0;
    g_subprocess_wait_async(process, cancellable, waited_cb, &exited_at);

    // timeout is in milliseconds and monotonic time in microseconds: 5000 ms puts the deadline
    // 5,000,000 µs ahead.
    const gint64 deadline = g_get_monotonic_time() + timeout.count() * 1000;
    // A program may leave something running that holds its pipes (a launcher
    // does, by design): once the program itself has ended, what it wrote
    // arrives within this, and the rest is not its output.
    const gint64 linger = 300 * 1000;
    // After a kill, the same for whatever escaped the process group.
    const gint64 grace = 2 * G_USEC_PER_SEC;
    // Wakes the loop below often enough to keep the deadlines.
    g_autoptr(GSource) tick = g_timeout_source_new(20);
    g_source_set_callback(
        tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, context);
    // Ends normally once the process is reaped and both pipes have closed; the checks inside may
    // end it earlier.
    while (!(exited_at && out.closed && err.closed)) {
        const gint64 now = g_get_monotonic_time();
        if (exited_at && now >= exited_at + linger)
            break;
        // The kill happens only once; after it the loop waits up to grace more for the pipes
        // before giving up.
        if (!result.timed_out && now >= deadline) {
            result.timed_out = true;
            // The negative pid signals every process in the child's group; the check keeps 0 from
            // being used, which would signal the test's own group.
            if (group > 0)
                kill(-group, SIGKILL);
        } else if (result.timed_out && now >= deadline + grace) {
            break;
        }
        // Blocks until some source dispatches; the 20 ms tick bounds that wait so the deadlines
        // are checked in time.
        g_main_context_iteration(context, TRUE);
    }
    // Let the reads end before their buffers go.
    g_cancellable_cancel(cancellable);
    // Pending reads point into out.buffer and err.buffer on this stack, so each must end with a
    // cancelled read before returning.
    while (!(out.closed && err.closed))
        g_main_context_iteration(context, TRUE);
    g_source_destroy(tick);
    g_subprocess_wait(process, nullptr, nullptr);
    g_main_context_pop_thread_default(context);
    if (!memcheck_log.empty())
        check_memcheck_log(memcheck_log, program);

    result.out = std::move(out.data);
    result.err = std::move(err.data);
    // A normal exit gives its exit status; a signal gives 128 plus its number, so a SIGKILL after
    // a timeout reads as 137.
    if (g_subprocess_get_if_exited(process)) {
        result.status = g_subprocess_get_exit_status(process);
    } else if (g_subprocess_get_if_signaled(process)) {
        result.signaled = true;
        result.status = 128 + g_subprocess_get_term_sig(process);
    }
    return result;
}

Spawned::Spawned(const std::vector<std::string>& argv, const SpawnOptions& options)
{
    std::vector<const char*> c_argv;
    for (const auto& arg : argv)
        c_argv.push_back(arg.c_str());
    c_argv.push_back(nullptr);
    RefPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(options.flags));
    // Without options.env the child inherits the test's environment; with it, the child gets
    // exactly full_env.
    if (options.env) {
        Environment full_env = *options.env;
        pass_sanitizer_options(full_env);
        g_auto(GStrv) environment = nullptr;
        for (const auto& [name, value] : full_env)
            environment = g_environ_setenv(environment, name.c_str(), value.c_str(), TRUE);
        g_subprocess_launcher_set_environ(launcher.get(), environment);
    }
    // The launcher takes ownership of stdout_fd, so the caller must not close it afterwards.
    if (options.stdout_fd >= 0)
        g_subprocess_launcher_take_stdout_fd(launcher.get(), options.stdout_fd);
    if (!options.stdout_path.empty())
        g_subprocess_launcher_set_stdout_file_path(launcher.get(), options.stdout_path.c_str());
    if (!options.stderr_path.empty())
        g_subprocess_launcher_set_stderr_file_path(launcher.get(), options.stderr_path.c_str());
    // setpgid(0, 0) runs in the child before exec and makes it leader of a new group whose id is
    // its own pid, which run_program kills as a whole.
    if (options.own_group)
        g_subprocess_launcher_set_child_setup(
            launcher.get(), [](gpointer) { setpgid(0, 0); }, nullptr, nullptr);
    g_autoptr(GError) error = nullptr;
    process_.reset(g_subprocess_launcher_spawnv(launcher.get(), c_argv.data(), &error));
    if (!process_)
        error_ = "cannot start " + argv[0] + ": " + error->message;
}

Spawned::~Spawned()
{
    if (!process_)
        return;
    g_subprocess_force_exit(process_.get());  // nothing to end if it has
    g_subprocess_wait(process_.get(), nullptr, nullptr);
}

pid_t Spawned::pid() const
{
    const char* identifier = process_ ? g_subprocess_get_identifier(process_.get()) : nullptr;
    // The identifier is null once the process has been reaped, and pid() then returns 0.
    return identifier ? std::atoi(identifier) : 0;
}

std::chrono::milliseconds time_bound(std::chrono::milliseconds bound)
{
    // Under memcheck a bound grows by kValgrindSlowdown, so tests keep their margin while programs
    // run slower.
    return g_getenv("KESTRUN_MEMCHECK") ? bound * kValgrindSlowdown : bound;
}

std::vector<std::string> log_lines(const std::string& text)
{
    // "** (process:42): WARNING **: 12:00:00.000: text" without a log domain,
    // "(process:42): GLib-GIO-DEBUG: 12:00:00.000: text" with one.
    static const std::regex glib_line(
        R"(^(?:\*\* )?\(\S+:\d+\): ((?:\S+-)?[A-Z]+)(?: \*\*)?: \d\d:\d\d:\d\d\.\d\d\d: (.*)$)");
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        std::smatch match;
        // A GLib line becomes level and text, so the examples above give "WARNING: text" and
        // "GLib-GIO-DEBUG: text"; other non-empty lines stay as they are.
        if (std::regex_match(line, match, glib_line))
            lines.push_back(match[1].str() + ": " + match[2].str());
        else if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> own_log_lines(const std::string& text)
{
    // Matches the levels with a log domain that log_lines produces, such as "GLib-GIO-DEBUG: ...",
    // and drops them.
    static const std::regex domain_line(R"(^\S+-[A-Z]+: .*)");
    std::vector<std::string> lines;
    for (const auto& line : log_lines(text))
        if (!std::regex_match(line, domain_line))
            lines.push_back(line);
    return lines;
}

std::string text_of(const std::vector<std::string>& lines)
{
    std::string text;
    // Every line ends in a newline: no lines give "", and the single line "a" gives "a\n".
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

RunResult filtered(const RunResult& r, std::vector<std::string> (*filter)(const std::string&))
{
    RunResult result = r;
    result.out = text_of(filter(r.out));
    result.err = text_of(filter(r.err));
    return result;
}

void write_file(const std::string& path, const std::string& contents)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << contents;
    // ASSERT_TRUE returns only from this function; the calling test continues after recording the
    // failure.
    ASSERT_TRUE(file.good()) << "cannot write " << path;
}

std::string read_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

std::vector<std::string> read_lines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream file(path);
    // A missing file gives no lines, so call_log is empty when no call log was written.
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

void ToolTest::SetUp()
{
    g_autoptr(GError) error = nullptr;
    g_autofree char* dir = g_dir_make_tmp("kestrun-test-XXXXXX", &error);
    ASSERT_NE(dir, nullptr) << error->message;
    root = dir;
    data_home = root + "/data-home";
    system_data = root + "/data-system";
    const std::string runtime = root + "/runtime";
    for (const auto& path : {data_home, system_data, root + "/config", root + "/home", runtime})
        std::filesystem::create_directories(path);
    // The runtime directory is made private to its owner (mode 0700), as XDG_RUNTIME_DIR requires.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);

    // The test's own environment is not inherited: a fixed PATH and locale, plus XDG paths under
    // root; data-system-2 is named here but not created.
    env = {
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"LC_ALL", "C.UTF-8"},
        {"HOME", root + "/home"},
        {"XDG_DATA_HOME", data_home},
        {"XDG_DATA_DIRS", system_data + ":" + root + "/data-system-2"},
        {"XDG_CONFIG_HOME", root + "/config"},
        {"XDG_RUNTIME_DIR", runtime},
    };
}

void ToolTest::TearDown()
{
    std::error_code ignored;
    // root is still empty when SetUp failed before assigning it, and then nothing is removed.
    if (!root.empty())
        std::filesystem::remove_all(root, ignored);
}

RunResult ToolTest::run(const std::string& program, const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout)
{
    std::vector<std::string> argv{program};
    // A name with a slash is used as given; a bare name is looked up in the build's bin directory,
    // then in KESTRUN_TEST_PROGRAM_DIR.
    if (program.find('/') == std::string::npos) {
        // A program of the build, else one the tests built for themselves.
        argv[0] = std::string(KESTRUN_BUILD_DIR) + "/bin/" + program;
        if (!std::filesystem::exists(argv[0]))
            argv[0] = std::string(KESTRUN_TEST_PROGRAM_DIR) + "/" + program;
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, env, timeout, stdout_to);
}

void ToolTest::use_double(const std::string& scenario)
{
    const std::string path = root + "/scenario.ini";
    write_file(path, scenario);
    // The dynamic linker searches KESTRUN_DOUBLE_DIR first, so programs load the library found
    // there; the scenario and call log paths are handed over through the environment.
    env["LD_LIBRARY_PATH"] = KESTRUN_DOUBLE_DIR;
    env["VELMOR_KESTRUN_SCENARIO"] = path;
    env["VELMOR_KESTRUN_CALL_LOG"] = root + "/calls.log";
}

std::vector<std::string> ToolTest::call_log() const
{
    return read_lines(root + "/calls.log");
}

std::vector<std::string> ToolTest::calls_with(const std::string& part) const
{
    std::vector<std::string> calls;
    for (const auto& line : call_log())
        if (line.find(part) != std::string::npos)
            calls.push_back(line);
    return calls;
}

void ToolTest::install_user_entry(const std::string& id, const std::string& contents)
{
    // User entries go under XDG_DATA_HOME and system ones under the first XDG_DATA_DIRS entry;
    // write_file creates the applications directory.
    write_file(data_home + "/applications/" + id + ".desktop", contents);
}

void ToolTest::install_system_entry(const std::string& id, const std::string& contents)
{
    write_file(system_data + "/applications/" + id + ".desktop", contents);
}
