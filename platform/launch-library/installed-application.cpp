#include "installed-application.h"

#include <glib.h>

#include <stdexcept>

#include "application-info-reader.h"
#include "desktop-entry.h"
#include "instance-records.h"
#include "launcher.h"
#include "running-instance.h"
#include "session-signals.h"

namespace velmor {
namespace kestrun {

std::shared_ptr<Application> Application::create(const AppID& appid,
                                                 const std::shared_ptr<Registry>& registry)
{
    if (appid.empty())
        throw std::runtime_error("Empty application id");
    const std::string name = appid;
    if (!desktop_entry::is_safe_name(name))
        throw std::runtime_error("Invalid application id '" + desktop_entry::printable(name) + "'");
    // The parts must be the ones the entry name stands for: a plain id whose
    // name happens to look packaged is not that packaged application.
    if (AppID::find(name) != appid)
        throw std::runtime_error("Application '" + name + "' is not installed");
    return std::make_shared<InstalledApplication>(appid, registry ? registry : Registry::getDefault());
}

InstalledApplication::InstalledApplication(AppID appid, std::shared_ptr<Registry> registry)
    : appid_(std::move(appid)), registry_(std::move(registry))
{
}

AppID InstalledApplication::appId()
{
    return appid_;
}

std::shared_ptr<Application::Info> InstalledApplication::info()
{
    const std::string name = appid_;
    std::optional<desktop_entry::Entry> entry = desktop_entry::find(name);
    if (!entry)
        throw std::runtime_error("Application '" + name + "' is no longer installed");
    return read_application_info(*entry);
}

bool InstalledApplication::hasInstances()
{
    return !instances().empty();
}

std::shared_ptr<Application::Instance> InstalledApplication::findInstance(pid_t pid)
{
    for (const std::shared_ptr<Instance>& instance : instances())
        if (instance->hasPid(pid))
            return instance;
    return nullptr;
}

std::shared_ptr<Application::Instance> InstalledApplication::launch(const std::vector<URL>& urls)
{
    const std::string name = appid_;
    std::vector<InstanceRecord> records;
    try {
        std::optional<desktop_entry::Entry> entry = desktop_entry::find(name);
        if (!entry)
            throw std::runtime_error("Application '" + name + "' is no longer installed");
        LaunchRequest request;
        request.app_id = name;
        request.entry = entry->keyfile.get();
        request.source = entry->path;
        for (const URL& url : urls)
            request.urls.push_back(url.value());
        records = launch_and_record(request);
    } catch (const std::runtime_error&) {
        // Observers hear of every start that came to nothing, whoever asked.
        session_signals::emit_start_failure(name);
        throw;
    }
    // Broadcast once the records are written and their lock released: an
    // observer that looks at the instances when it hears this finds them.
    session_signals::emit_started(name);
    return std::make_shared<RecordedInstance>(records.front());
}

std::vector<std::shared_ptr<Application::Instance>> InstalledApplication::instances()
{
    const std::string name = appid_;
    std::vector<std::shared_ptr<Instance>> found;
    for (InstanceRecord& record : running_records(RecordQuery::applications(name)))
        found.push_back(std::make_shared<RecordedInstance>(std::move(record)));
    return found;
}

}  // namespace kestrun
}  // namespace velmor
