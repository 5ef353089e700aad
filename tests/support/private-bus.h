#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

/// How to start a bus when the defaults of PrivateBus(data_dirs) do not serve.
struct PrivateBusSetup {
    /// The daemon's whole environment, which the services it activates inherit;
    /// empty: the test's own environment.
    std::map<std::string, std::string> environment;
    /// A configuration file of the test's own; empty: the session configuration.
    std::string config_file;
    /// Where the daemon's and its services' standard error go; empty: the test's.
    std::string log_file;
};

/// A dbus-daemon of the test's own, so that nothing touches a real session
/// bus. Programs get its address through DBUS_SESSION_BUS_ADDRESS. The daemon
/// runs in a process group of its own, which the services it activates share.
class PrivateBus {
public:
    /// Starts the daemon with the session configuration; data_dirs becomes its
    /// XDG_DATA_DIRS, where it looks for activatable services.
    explicit PrivateBus(const std::string& data_dirs = "/usr/local/share:/usr/share");
    /// Starts the daemon as setup says.
    explicit PrivateBus(const PrivateBusSetup& setup);
    /// Stops the daemon and waits for it.
    ~PrivateBus();

    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    /// The address to hand to programs; empty when the daemon did not start.
    const std::string& address() const { return address_; }
    /// The process group of the daemon and the services it activated; 0 when stopped.
    pid_t process_group() const { return group_; }
    /// Stops the daemon now, as a vanishing session bus would, then makes sure
    /// that every service it activated has ended too.
    void stop();

private:
    void start(const PrivateBusSetup& setup);

    std::optional<Spawned> daemon_;
    pid_t group_ = 0;
    std::string address_;
};

/// A bus that takes every connection and never answers, as a hung daemon
/// would: a listening socket at path whose connections are never accepted.
class SilentBus {
public:
    explicit SilentBus(const std::string& path);
    ~SilentBus();

    SilentBus(const SilentBus&) = delete;
    SilentBus& operator=(const SilentBus&) = delete;

    /// The address to hand to programs; empty when the socket could not be made.
    const std::string& address() const { return address_; }

private:
    int fd_ = -1;
    std::string address_;
};

/// The processes of group that have not ended yet (a zombie has ended), from /proc.
std::vector<pid_t> live_processes_in_group(pid_t group);
