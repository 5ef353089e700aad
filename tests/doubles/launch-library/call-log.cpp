#include "call-log.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <glib.h>

#include "scenario.h"

namespace launch_double {

void log_call(const std::string& line)
{
    const char* path = g_getenv("VELMOR_KESTRUN_CALL_LOG");
    if (path == nullptr || *path == '\0')
        return;

    // Opened for every line so that the log never waits in a buffer: a tool
    // that calls exit() or crashes right after a call still leaves it behind.
    int fd;
    do
        fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        warn(std::string("cannot write the call log ") + path + ": " + g_strerror(errno));
        return;
    }

    const std::string record = line + "\n";
    ssize_t written;
    do
        written = write(fd, record.data(), record.size());
    while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(record.size()))
        warn(std::string("short write to the call log ") + path);
    close(fd);
}

std::string quoted(const char* text)
{
    if (text == nullptr)
        return "NULL";
    g_autofree gchar* escaped = g_strescape(text, nullptr);
    return std::string("\"") + escaped + "\"";
}

std::string quoted(const std::string& text)
{
    return quoted(text.c_str());
}

std::string pointer_text(const void* pointer)
{
    g_autofree gchar* text = g_strdup_printf("%p", pointer);
    return text;
}

}  // namespace launch_double
