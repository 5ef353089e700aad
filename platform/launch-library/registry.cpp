#include "registry-impl.h"

#include <set>

#include "bound-helper.h"
#include "desktop-entry.h"
#include "instance-records.h"
#include "installed-application.h"

namespace velmor {
namespace kestrun {

Registry::Registry() : impl(std::make_unique<Impl>())
{
}

Registry::~Registry() = default;

std::shared_ptr<Registry> Registry::getDefault()
{
    static const std::shared_ptr<Registry> shared = std::make_shared<Registry>();
    return shared;
}

std::list<std::shared_ptr<Application>> Registry::runningApps(std::shared_ptr<Registry> registry)
{
    if (!registry)
        registry = getDefault();
    std::set<std::string> running;
    for (const InstanceRecord& record : running_records())
        if (!record.is_helper())
            running.insert(record.app_id);
    // An application stays listed while it runs even if its entry has been
    // removed since: it is not looked up again here.
    std::list<std::shared_ptr<Application>> apps;
    for (const std::string& name : running)
        apps.push_back(std::make_shared<InstalledApplication>(id_of_entry_name(name), registry));
    return apps;
}

std::list<std::shared_ptr<Application>> Registry::installedApps(std::shared_ptr<Registry> registry)
{
    if (!registry)
        registry = getDefault();
    std::list<std::shared_ptr<Application>> apps;
    // Entry names are ids in string form, so their order is the id order.
    for (const std::string& name : desktop_entry::installed())
        apps.push_back(std::make_shared<InstalledApplication>(id_of_entry_name(name), registry));
    return apps;
}

std::list<std::shared_ptr<Helper>> Registry::runningHelpers(const Helper::Type& type,
                                                            std::shared_ptr<Registry> registry)
{
    if (!registry)
        registry = getDefault();
    std::set<std::string> apps_with_helper;
    for (const InstanceRecord& record : running_records())
        if (record.is_helper() && record.helper_type == type.value())
            apps_with_helper.insert(record.app_id);
    std::list<std::shared_ptr<Helper>> helpers;
    for (const std::string& name : apps_with_helper)
        helpers.push_back(std::make_shared<BoundHelper>(type.value(), id_of_entry_name(name), registry));
    return helpers;
}

}  // namespace kestrun
}  // namespace velmor
