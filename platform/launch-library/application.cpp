#include "installed-application.h"

#include <glib.h>

#include <stdexcept>

#include "application-info-reader.h"
#include "desktop-entry.h"
#include "not-supported.h"

namespace velmor {
namespace kestrun {

namespace {

// An id as it can be shown in a message: control characters escaped, and cut
// short, since a rejected id may be anything a caller passed in.
std::string printable(const std::string& id)
{
    constexpr size_t kShown = 64;
    std::string shown;
    for (size_t i = 0; i < id.size() && i < kShown; ++i) {
        const unsigned char c = id[i];
        if (c < 0x20 || c == 0x7f) {
            g_autofree gchar* escaped = g_strdup_printf("\\x%02x", c);
            shown += escaped;
        } else {
            shown += id[i];
        }
    }
    if (id.size() > kShown)
        shown += "...";
    return shown;
}

}  // namespace

std::shared_ptr<Application> Application::create(const AppID& appid,
                                                 const std::shared_ptr<Registry>& registry)
{
    if (appid.empty())
        throw std::runtime_error("Empty application id");
    const std::string name = appid;
    if (!desktop_entry::is_safe_name(name))
        throw std::runtime_error("Invalid application id '" + printable(name) + "'");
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
    throw_not_supported("Application::hasInstances");
}

std::shared_ptr<Application::Instance> InstalledApplication::findInstance(pid_t)
{
    throw_not_supported("Application::findInstance");
}

std::shared_ptr<Application::Instance> InstalledApplication::launch(const std::vector<URL>&)
{
    throw_not_supported("Application::launch");
}

std::vector<std::shared_ptr<Application::Instance>> InstalledApplication::instances()
{
    throw_not_supported("Application::instances");
}

}  // namespace kestrun
}  // namespace velmor
