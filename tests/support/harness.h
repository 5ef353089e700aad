#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "glib-owners.h"

/// What a finished program left behind.
struct RunResult {
    std::string out;
    std::string err;
    /// Its exit status, or 128 + the signal that ended it.
    int status = -1;
    /// True when it ended by a signal (the harness's own kill included).
    bool signaled = false;
    /// True when the harness killed it for running past its time.
    bool timed_out = false;
};

/// Expects r to have written exactly out and err and ended with status; a
/// failure shows all three, with context, at the caller's line.
void expect_run(const RunResult& r, const std::string& out, const std::string& err, int status,
                const std::string& context = {}, const char* file = __builtin_FILE(),
                int line = __builtin_LINE());

/// The environment of a program under test, and nothing else of the caller's.
using Environment = std::map<std::string, std::string>;

/// Adds the sanitizer settings of the test's own environment (ASAN_OPTIONS,
/// UBSAN_OPTIONS, LSAN_OPTIONS), where set, to env unless it sets them itself:
/// in a sanitizer build a report from a program then fails the test as it would
/// fail the test process.
void pass_sanitizer_options(std::map<std::string, std::string>& env);

/// For run_program's stdout_to: a pipe whose reading end is closed before the
/// program starts, so that writing standard output fails (EPIPE or SIGPIPE).
extern const std::string closed_pipe;

/// Runs argv (argv[0] a path) with exactly env (and the sanitizer settings, see
/// pass_sanitizer_options) and standard input /dev/null,
/// under valgrind's memcheck when the test runs with KESTRUN_MEMCHECK set to a
/// suppressions file and argv[0] is in the build tree (an error or a leak then
/// fails the test, and ends the program with status 99),
/// killing its process group after timeout. Its output is what it wrote until
/// its pipes closed, or until shortly after it ended when something it started
/// holds them. A non-empty stdout_to sends standard output elsewhere, to that
/// file (such as /dev/full) or to closed_pipe, and leaves RunResult::out empty.
RunResult run_program(std::vector<std::string> argv, Environment env,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10),
                      const std::string& stdout_to = {});

struct SpawnOptions {
    /// Its whole environment, with the sanitizer settings added (see
    /// pass_sanitizer_options); unset: the test's own.
    std::optional<Environment> env;
    /// Which of its output goes into pipes, or stderr into stdout.
    GSubprocessFlags flags = G_SUBPROCESS_FLAGS_NONE;
    /// A descriptor its standard output goes to, taken over and closed here.
    int stdout_fd = -1;
    std::string stdout_path;
    std::string stderr_path;
    bool own_group = false;
};

/// A program running in the background for as long as this lives: killed
/// (SIGKILL) and reaped when it goes, if it has not ended by then.
class Spawned {
public:
    /// Starts argv; argv[0] is a path or a name looked up in PATH.
    explicit Spawned(const std::vector<std::string>& argv, const SpawnOptions& options = SpawnOptions());
    ~Spawned();
    Spawned(Spawned&&) = default;
    Spawned& operator=(Spawned&&) = default;

    /// Null when it could not be started, see error().
    GSubprocess* process() const { return process_.get(); }
    const std::string& error() const { return error_; }
    /// Its process id; 0 when it could not be started or has been reaped.
    pid_t pid() const;

private:
    RefPtr<GSubprocess> process_;
    std::string error_;
};

/// A bound on how long a program of the build tree takes: bound, or ten times
/// bound under memcheck, where the programs stretch their own waits as much.
std::chrono::milliseconds time_bound(std::chrono::milliseconds bound);

/// GLib's log lines in text with the process id and time taken out:
/// "** (process:42): WARNING **: 12:00:00.000: text" becomes "WARNING: text",
/// a debug line "DEBUG: text", a line of a library's log domain
/// "GLib-GIO-DEBUG: text"; other lines are kept as they are, empty ones dropped.
std::vector<std::string> log_lines(const std::string& text);
/// The log lines of the program's own, without a log domain: log_lines less
/// what GLib and other libraries logged under their domains.
std::vector<std::string> own_log_lines(const std::string& text);

/// The lines as one text, each ended by a newline: line lists compared by expect_run.
std::string text_of(const std::vector<std::string>& lines);
/// r with its output and error each reduced to text_of(filter(...)), e.g. filtered(r, own_log_lines).
RunResult filtered(const RunResult& r, std::vector<std::string> (*filter)(const std::string&));

/// Writes contents to path, making the directories above it.
void write_file(const std::string& path, const std::string& contents);
/// The file's contents; "" when it cannot be read.
std::string read_file(const std::string& path);
std::vector<std::string> read_lines(const std::string& path);

/// A test with its own temporary directory and XDG directories, its programs
/// run with a scrubbed environment (C.UTF-8, a minimal PATH) that points there.
class ToolTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /// Runs a built program of the project (a path or a name under the build tree) with env().
    RunResult run(const std::string& program, const std::vector<std::string>& args = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

    /// Makes the programs load the scripted launch library with this scenario.
    void use_double(const std::string& scenario);
    /// The calls the scripted library received, one per entry.
    std::vector<std::string> call_log() const;
    /// The calls of call_log() whose text holds part, in order.
    std::vector<std::string> calls_with(const std::string& part) const;

    /// Writes a desktop entry applications/<id>.desktop into the user's data directory.
    void install_user_entry(const std::string& id, const std::string& contents);
    /// Writes a desktop entry applications/<id>.desktop into the first system data directory.
    void install_system_entry(const std::string& id, const std::string& contents);

    /// The test's own temporary directory, removed afterwards.
    std::string root;
    /// XDG_DATA_HOME of the programs.
    std::string data_home;
    /// The first directory of XDG_DATA_DIRS of the programs.
    std::string system_data;
    /// Everything the programs see in their environment.
    Environment env;
    /// Where the programs' standard output goes, as run_program's stdout_to.
    std::string stdout_to;
};
