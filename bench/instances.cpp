// Setup and teardown for benchmark cases that need running instances:
//   bench-instances start COUNT APPID...        starts COUNT instances, taking
//                                               the ids in turn
//   bench-instances stop APPID...               stops every instance of each id
//                                               and waits (at most 5 s) until
//                                               they end
//   bench-instances stop-helpers TYPE APPID...  the same for the helpers of a
//                                               type that run for each id
// Exits 1, saying why, when an instance cannot be started or outlives its stop.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <velmor-kestrun/application-instance.h>
#include <velmor-kestrun/helper.h>
#include <velmor-kestrun/registry.h>

using velmor::kestrun::AppID;
using velmor::kestrun::Application;
using velmor::kestrun::Helper;
using velmor::kestrun::Registry;

namespace {

constexpr std::chrono::seconds stop_timeout(5);

std::shared_ptr<Application> application(const std::string& id)
{
    return Application::create(AppID::find(id), Registry::getDefault());
}

void start(int count, const std::vector<std::string>& ids)
{
    for (int i = 0; i < count; ++i)
        application(ids[i % ids.size()])->launch();
}

bool stop(const std::vector<std::string>& ids)
{
    std::vector<std::shared_ptr<Application::Instance>> stopping;
    for (const std::string& id : ids) {
        for (const auto& instance : application(id)->instances()) {
            instance->stop();
            stopping.push_back(instance);
        }
    }
    bool all_ended = true;
    for (const auto& instance : stopping)
        all_ended = instance->waitForExit(stop_timeout) && all_ended;
    return all_ended;
}

// A helper's instance has no waitForExit, so its end is polled for.
bool stop_helpers(const std::string& type, const std::vector<std::string>& ids)
{
    std::vector<std::shared_ptr<Helper::Instance>> stopping;
    for (const std::string& id : ids) {
        const auto helper = Helper::create(Helper::Type(type), AppID::find(id), Registry::getDefault());
        for (const auto& instance : helper->instances()) {
            instance->stop();
            stopping.push_back(instance);
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + stop_timeout;
    for (const auto& instance : stopping) {
        while (instance->isRunning()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    const int first_id = command == "stop" ? 2 : 3;
    if ((command != "start" && command != "stop" && command != "stop-helpers") || argc <= first_id) {
        std::fprintf(stderr, "Usage: %s start COUNT APPID... | stop APPID... | stop-helpers TYPE APPID...\n",
                     argv[0]);
        return 1;
    }
    const std::vector<std::string> ids(argv + first_id, argv + argc);
    try {
        if (command == "start") {
            start(std::atoi(argv[2]), ids);
        } else if (!(command == "stop" ? stop(ids) : stop_helpers(argv[2], ids))) {
            std::fprintf(stderr, "%s: an instance outlived its stop\n", argv[0]);
            return 1;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
        return 1;
    }
    return 0;
}
