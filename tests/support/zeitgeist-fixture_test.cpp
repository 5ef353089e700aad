// The Zeitgeist fixture itself: the daemon it activates keeps the test's own
// database and leaves with the test's bus; its helper says when the log
// refuses an event.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "zeitgeist-fixture.h"

namespace {

// The command lines of the live processes of group.
std::vector<std::string> processes_of_group(pid_t group)
{
    std::vector<std::string> commands;
    for (const pid_t pid : live_processes_in_group(group)) {
        const std::string command = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        commands.push_back(command.substr(0, command.find('\0')));
    }
    return commands;
}

bool contains(const std::vector<std::string>& items, const std::string& item)
{
    return std::find(items.begin(), items.end(), item) != items.end();
}

class ZeitgeistFixture : public ZeitgeistTest {};

TEST_F(ZeitgeistFixture, DaemonKeepsItsDatabaseInTheTestsDataHomeAndLeavesWithTheBus)
{
    ASSERT_NO_FATAL_FAILURE(insert_events({"1000|open|application://a.desktop"}));
    EXPECT_TRUE(std::filesystem::exists(data_home + "/zeitgeist/activity.sqlite"));
    ASSERT_EQ(logged_events().size(), 1u);

    const pid_t group = bus->process_group();
    ASSERT_GT(group, 0);
    const auto running = processes_of_group(group);
    EXPECT_TRUE(contains(running, "/usr/bin/zeitgeist-daemon")) << testing::PrintToString(running);

    bus->stop();
    EXPECT_EQ(processes_of_group(group), std::vector<std::string>{});
}

// A test that inserts a malformed event must learn whether the log took it.
// The log refuses an event without a subject and a subject without a URI, so
// those two never reach a reader of the log.
TEST_F(ZeitgeistFixture, HelperFailsWhenTheLogRefusesAnEvent)
{
    for (const std::string event : {"1000|open", "1000|open|"}) {
        const RunResult r = run("zeitgeist-events", {"insert", event});
        EXPECT_EQ(r.status, 1) << event;
        EXPECT_NE(r.err, "") << event;
    }
    EXPECT_EQ(logged_events().size(), 0u);
}

}  // namespace
