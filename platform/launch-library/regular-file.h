#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <optional>
#include <string>

// Files read from shared data directories, where a name that should be a file
// may be anything: a FIFO there would block an open until some writer came, a
// device might never end a read. Neither is ever opened. Nor is a file larger
// than any desktop entry or helper definition could need: a sparse file of
// gigabytes would cost every listing its whole size.

namespace velmor {
namespace kestrun {

/// A regular file (a symbolic link to one included), found by its name.
class RegularFile {
public:
    /// The largest file read, 1 MiB: real entries stay under 64 KiB.
    static constexpr off_t kMaxSize = 1 << 20;

    /// The file at path when it is a regular file now; none otherwise.
    static std::optional<RegularFile> at(const std::string& path);

    /// The file at path, which the listing of its folder has just shown to be
    /// a regular file: not looked at again, since contents() checks what it
    /// opens. status() tells nothing before contents().
    static RegularFile listed(const std::string& path) { return RegularFile(path, {}); }

    /// Its status when it was last looked at.
    const struct stat& status() const { return status_; }

    /// Its whole contents, when what the name opens now is still a regular
    /// file (status() then describes that file) of at most kMaxSize bytes;
    /// none otherwise or when it cannot be read. A file that is too large is
    /// named in a warning, once per process.
    std::optional<std::string> contents();

private:
    RegularFile(std::string path, const struct stat& status) : path_(std::move(path)), status_(status) {}

    std::string path_;
    struct stat status_;
};

/// Whether an open or a read that failed with error (an errno value) tells
/// nothing of the file: the process was out of descriptors or memory, or the
/// device failed, and what is there may be read later. Any other failure (the
/// file has gone, may not be read, is not of a kind that opens) is an answer.
bool failed_for_now(int error);

/// The next entry of listing, or nullptr at its end. A read that fails
/// throws std::runtime_error naming what (say "the folder '/x'") and the
/// reason: a listing cut short must not pass for a complete one.
const dirent* next_entry(DIR* listing, const std::string& what);

}  // namespace kestrun
}  // namespace velmor
