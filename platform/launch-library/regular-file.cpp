#include "regular-file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <glib.h>

#include <mutex>
#include <set>
#include <stdexcept>

namespace velmor {
namespace kestrun {

namespace {

// Once per file and process: a tool may look one id up several times.
void warn_too_large(const std::string& path)
{
    static std::mutex mutex;
    static std::set<std::string> warned;
    const std::lock_guard<std::mutex> lock(mutex);
    if (warned.insert(path).second)
        g_warning("'%s' is larger than 1 MiB; it is not read", path.c_str());
}

}  // namespace

std::optional<RegularFile> RegularFile::at(const std::string& path)
{
    struct stat status {};
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    return RegularFile(path, status);
}

std::optional<std::string> RegularFile::contents()
{
    // The name may have been replaced since it was looked at: the open does
    // not block (nor make a terminal ours), and what it opened is checked again.
    int fd;
    do
        fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::string> text;
    bool too_large = false;
    if (fstat(fd, &status_) == 0 && S_ISREG(status_.st_mode)) {
        too_large = status_.st_size > kMaxSize;
        if (!too_large)
            text.emplace();
        char buffer[16384];
        // The read is bounded too: the file may grow after the fstat.
        while (text) {
            const ssize_t count = read(fd, buffer, sizeof buffer);
            if (count == 0)
                break;
            if (count > 0) {
                text->append(buffer, static_cast<size_t>(count));
                too_large = text->size() > static_cast<size_t>(kMaxSize);
                if (too_large)
                    text.reset();
            } else if (errno != EINTR) {
                text.reset();
            }
        }
    }
    close(fd);
    if (too_large)
        warn_too_large(path_);
    return text;
}

bool failed_for_now(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS || error == EIO
           || error == EAGAIN || error == EINTR;
}

const dirent* next_entry(DIR* listing, const std::string& what)
{
    // readdir tells its end from a failure only by errno.
    errno = 0;
    const dirent* entry = readdir(listing);
    if (entry == nullptr && errno != 0) {
        const int error = errno;
        throw std::runtime_error("Cannot read " + what + ": " + g_strerror(error));
    }
    return entry;
}

}  // namespace kestrun
}  // namespace velmor
