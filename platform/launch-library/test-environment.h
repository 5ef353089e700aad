#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

// Private XDG directories for the launch library's unit tests. GLib reads the
// XDG variables once per process, so main() fixes them before any GLib call;
// each test then starts from empty data directories.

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

/// True when chmod 000 keeps this process from reading a file (not so for root).
bool permissions_are_enforced();

/// Empties every data directory before each test.
class DataDirsTest : public ::testing::Test {
protected:
    void SetUp() override;
};

}  // namespace test_env
