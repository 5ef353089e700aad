#pragma once

#include <string>

#include <gio/gio.h>

/// A dbus-daemon of the test's own, so that nothing touches a real session
/// bus. Programs get its address through DBUS_SESSION_BUS_ADDRESS.
class PrivateBus {
public:
    /// Starts the daemon with the session configuration; data_dirs becomes its
    /// XDG_DATA_DIRS, where it looks for activatable services.
    explicit PrivateBus(const std::string& data_dirs = "/usr/local/share:/usr/share");
    /// Stops the daemon and waits for it.
    ~PrivateBus();

    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    /// The address to hand to programs; empty when the daemon did not start.
    const std::string& address() const { return address_; }
    /// Stops the daemon now, as a vanishing session bus would.
    void stop();

private:
    GSubprocess* daemon_ = nullptr;
    std::string address_;
};
