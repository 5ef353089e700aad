/*
 * Runs a private dbus-daemon as a child process. The constructor spawns it with its standard
 * output piped and blocks until it prints its address. stop, which the destructor also calls,
 * terminates it, reaps it and empties the address.
 */
#include "private-bus.h"

PrivateBus::PrivateBus(const std::string& data_dirs)
{
    g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE);
    g_subprocess_launcher_setenv(launcher, "XDG_DATA_DIRS", data_dirs.c_str(), TRUE);
    g_autoptr(GError) error = nullptr;
    daemon_ = g_subprocess_launcher_spawn(launcher, &error, "dbus-daemon", "--session", "--nofork",
                                          "--print-address", nullptr);
    if (!daemon_) {
        g_warning("cannot start dbus-daemon: %s", error->message);
        return;
    }
    // The daemon prints its address once it listens: reading it is the wait.
    g_autoptr(GDataInputStream) out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_));
    g_autofree char* line = g_data_input_stream_read_line(out, nullptr, nullptr, &error);
    if (line)
        address_ = line;
    else
        g_warning("dbus-daemon printed no address");
}

PrivateBus::~PrivateBus()
{
    stop();
}

void PrivateBus::stop()
{
    // A failed start or an earlier stop leaves daemon_ null, so a second stop, or the destructor
    // after stop, signals nothing.
    if (!daemon_)
        return;
    g_subprocess_send_signal(daemon_, SIGTERM);
    g_subprocess_wait(daemon_, nullptr, nullptr);
    g_clear_object(&daemon_);
    address_.clear();
}
