#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Private XDG directories for the launch library's unit tests. GLib reads the
// XDG variables once per process, so main() fixes them before any GLib call;
// each test then starts from empty data directories. main() also starts a
// session bus of the tests' own and makes this process the reaper of every
// orphan below it, so that what the library starts can be found and ended.

namespace test_env {

/// The data directories the library searches, in its order.
enum class DataDir { User, System1, System2 };

/// The directory itself (the parent of its applications/ folder).
std::string data_dir(DataDir dir);
/// The private test root: the current directory while tests run, and the
/// parent of a relative and an empty entry in XDG_DATA_DIRS.
std::string root();

/// Writes applications/<file> in dir and returns its path.
std::string write_entry_file(DataDir dir, const std::string& file, const std::string& contents);
/// Writes applications/<name>.desktop in dir: a minimal valid entry plus extra lines.
std::string write_entry(DataDir dir, const std::string& name, const std::string& extra = "");
/// A minimal valid entry ("Name=<name>", "Exec=true") followed by extra lines.
std::string entry_text(const std::string& name, const std::string& extra = "");

/// Writes velmor-kestrun/helpers/<type>.helper in dir and returns its path.
std::string write_helper(DataDir dir, const std::string& type, const std::string& contents);
/// Copies a file of the project's examples/ (a path below it) to the same
/// place below dir.
void install_example(DataDir dir, const std::string& relative_path);
/// The library's instance records directory.
std::string records_dir();
/// The names of the files in the records directory, sorted.
std::vector<std::string> record_files();

/// What the test itself reads of a process, independently of the library.
struct Proc {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgrp = 0;
    pid_t session = 0;
    char state = 0;
    unsigned long long start_time = 0;
};
/// The process pid; none when it does not exist.
std::optional<Proc> proc(pid_t pid);
/// True when pid exists and is not a zombie.
bool alive(pid_t pid);
/// The live processes whose parent is pid, by pid.
std::vector<pid_t> live_children(pid_t pid);
/// The live processes in the session of that id, by pid.
std::vector<pid_t> live_in_session(pid_t session);

/// Runs the default main context until done() is true or timeout has passed;
/// done()'s last answer.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(3));

/// what() of the std::runtime_error that operation throws; "(no exception)" if none.
std::string error_of(const std::function<void()>& operation);

/// The command line of this test program started as a process that launches
/// app's helper of type, in the environment it is given, and then exits.
std::string launch_helper_command(const std::string& type, const std::string& app);

/// True when chmod 000 keeps this process from reading a file (not so for root).
bool permissions_are_enforced();

/// Empties every data directory before each test.
class DataDirsTest : public ::testing::Test {
protected:
    void SetUp() override;
};

/// For tests that start programs: no records before, and afterwards every
/// process that the test started, and all they forked, killed and reaped.
class RunningTest : public DataDirsTest {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace test_env
