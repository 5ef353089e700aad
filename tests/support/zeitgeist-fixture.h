#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "private-bus.h"

/// One event of the log as zeitgeist-events dumps it: each field by its name
/// ("timestamp", "actor", "subject uri", ...).
using LoggedEvent = std::map<std::string, std::string>;

/// A test whose programs reach the real Zeitgeist log: zeitgeist-daemon, D-Bus
/// activated from the system's service file on a bus of the test's own, keeps
/// its database under the test's XDG_DATA_HOME. The bus, the daemon and its
/// helpers are gone when the test ends.
class ZeitgeistTest : public ToolTest {
protected:
    void SetUp() override;
    void TearDown() override;

    /// Inserts events with the helper process; each is "MS|KIND[|URI[|ACTOR]]"
    /// as zeitgeist-events.cpp describes.
    void insert_events(const std::vector<std::string>& events);
    /// Every event of the log, oldest first.
    std::vector<LoggedEvent> logged_events();
    /// Replaces the bus by one on which no log service can be activated.
    void use_bus_without_log();
    /// How the log service of use_bus_with_broken_log() fails to start.
    enum class BrokenLog {
        /// Stays on the bus without ever taking the log's name; leaves with the bus.
        NeverTakesItsName,
        /// Exits with status 1 at once.
        Fails,
    };
    /// Replaces the bus by one whose log service, once activated, fails to start as how says.
    void use_bus_with_broken_log(BrokenLog how);
    /// Waits (10 s at most) until a program has had the broken log activated.
    bool broken_log_activated() const;

    std::unique_ptr<PrivateBus> bus;

private:
    /// Replaces the bus by one that activates only the services of service_dir.
    void replace_bus(const std::string& service_dir);
};
