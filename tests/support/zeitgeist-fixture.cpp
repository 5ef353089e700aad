#include "zeitgeist-fixture.h"

#include <ctime>
#include <filesystem>
#include <iostream>
#include <sstream>

#include <glib.h>

namespace {

// A bus that knows only the service files of service_dir, or none at all: the
// session configuration always searches the system's service directory,
// whatever XDG_DATA_DIRS says.
std::string bus_config(const std::string& service_dir)
{
    const std::string services =
        service_dir.empty() ? "" : "  <servicedir>" + service_dir + "</servicedir>\n";
    return R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
)" + services
           + R"(  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

// The log's bus name, taken by nothing: the service only says that it ran.
const char* const log_that_never_takes_its_name = R"(touch "$0.activated"
exec dbus-monitor --address "$DBUS_STARTER_ADDRESS" >/dev/null 2>&1
)";
const char* const log_that_fails = R"(touch "$0.activated"
exit 1
)";

}  // namespace

void ZeitgeistTest::SetUp()
{
    ToolTest::SetUp();
    // The service's start script vacuums the database first unless it did so
    // in the last ten days; a fresh database has nothing to vacuum.
    const std::string cache = root + "/cache";
    write_file(cache + "/zeitgeist-vacuum.stamp", std::to_string(std::time(nullptr)) + "\n");
    env["XDG_CACHE_HOME"] = cache;

    // The daemon shares the programs' XDG_DATA_HOME: libzeitgeist clients read
    // the database file directly for their queries, so both must mean the same
    // file. Its XDG_DATA_DIRS is the system's, where the service file is.
    PrivateBusSetup setup;
    setup.environment = env;
    setup.environment["XDG_DATA_DIRS"] = "/usr/local/share:/usr/share";
    setup.log_file = root + "/bus.log";
    bus = std::make_unique<PrivateBus>(setup);
    ASSERT_FALSE(bus->address().empty());
    env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
}

void ZeitgeistTest::TearDown()
{
    bus.reset();
    // What the daemon said is the first thing to read when a test fails.
    if (HasFailure())
        std::cerr << "bus and service log:\n" << read_file(root + "/bus.log");
    ToolTest::TearDown();
}

void ZeitgeistTest::insert_events(const std::vector<std::string>& events)
{
    std::vector<std::string> args{"insert"};
    args.insert(args.end(), events.begin(), events.end());
    const RunResult r = run("zeitgeist-events", args);
    ASSERT_EQ(r.status, 0) << r.err;
}

std::vector<LoggedEvent> ZeitgeistTest::logged_events()
{
    const RunResult r = run("zeitgeist-events", {"dump"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<LoggedEvent> events;
    LoggedEvent event;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) {
            events.push_back(event);
            event.clear();
            continue;
        }
        const auto colon = line.find(": ");
        if (colon == std::string::npos)
            ADD_FAILURE() << "not a field: " << line;
        else
            event[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return events;
}

void ZeitgeistTest::use_bus_without_log()
{
    replace_bus({});
}

void ZeitgeistTest::use_bus_with_broken_log(BrokenLog how)
{
    const std::string script = root + "/broken-log.sh";
    write_file(script, how == BrokenLog::Fails ? log_that_fails : log_that_never_takes_its_name);
    write_file(root + "/services/org.gnome.zeitgeist.Engine.service",
               "[D-BUS Service]\nName=org.gnome.zeitgeist.Engine\nExec=/bin/sh " + script + "\n");
    replace_bus(root + "/services");
}

bool ZeitgeistTest::broken_log_activated() const
{
    const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (!std::filesystem::exists(root + "/broken-log.sh.activated")) {
        if (g_get_monotonic_time() > deadline)
            return false;
        g_usleep(20 * 1000);
    }
    return true;
}

void ZeitgeistTest::replace_bus(const std::string& service_dir)
{
    const std::string config = root + "/bus.conf";
    write_file(config, bus_config(service_dir));
    PrivateBusSetup setup;
    setup.config_file = config;
    setup.log_file = root + "/bus.log";
    bus.reset();
    bus = std::make_unique<PrivateBus>(setup);
    ASSERT_FALSE(bus->address().empty());
    env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
}
