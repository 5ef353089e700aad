#include "regular-file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace velmor {
namespace kestrun {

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
    if (fstat(fd, &status_) == 0 && S_ISREG(status_.st_mode)) {
        text.emplace();
        char buffer[16384];
        for (;;) {
            const ssize_t count = read(fd, buffer, sizeof buffer);
            if (count == 0)
                break;
            if (count > 0) {
                text->append(buffer, static_cast<size_t>(count));
            } else if (errno != EINTR) {
                text.reset();
                break;
            }
        }
    }
    close(fd);
    return text;
}

}  // namespace kestrun
}  // namespace velmor
