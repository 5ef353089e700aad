#include <velmor-kestrun/registry.h>

#include "bound-helper.h"
#include "desktop-entry.h"
#include "installed-application.h"
#include "instance-records.h"

namespace velmor {
namespace kestrun {

// What a registry keeps of its own: nothing yet. Installed entries are looked
// up and instance records read afresh on every question (an entry file is
// parsed again only once it has changed), so an entry installed or an
// instance started by another process is seen at once, and two registries can
// never disagree.
class Registry::Impl {};

Registry::Registry() : impl(std::make_unique<Impl>()) {}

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
    // An application stays listed while it runs even if its entry has been
    // removed since: it is not looked up again here.
    std::list<std::shared_ptr<Application>> apps;
    for (const std::string& name : running_app_ids(RecordQuery::applications()))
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
    std::list<std::shared_ptr<Helper>> helpers;
    for (const std::string& name : running_app_ids(RecordQuery::helpers(type.value())))
        helpers.push_back(std::make_shared<BoundHelper>(type.value(), id_of_entry_name(name), registry));
    return helpers;
}

}  // namespace kestrun
}  // namespace velmor
