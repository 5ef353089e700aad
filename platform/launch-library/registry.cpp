#include "registry-impl.h"

#include "desktop-entry.h"
#include "installed-application.h"
#include "not-supported.h"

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

std::list<std::shared_ptr<Application>> Registry::runningApps(std::shared_ptr<Registry>)
{
    throw_not_supported("Registry::runningApps");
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

std::list<std::shared_ptr<Helper>> Registry::runningHelpers(const Helper::Type&,
                                                            std::shared_ptr<Registry>)
{
    throw_not_supported("Registry::runningHelpers");
}

}  // namespace kestrun
}  // namespace velmor
