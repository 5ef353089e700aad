/*
 * Parses, builds and looks up application ids, which are either packaged
 * ("package_appname_version") or plain (only an appname, the bare desktop entry name). parse
 * accepts only a packaged form, and the string conversion joins the parts back with underscores,
 * or gives the bare appname when package and version are empty. Each discover variant scans
 * installed entry names, keeps the parsed ids of one package and picks an appname and its highest
 * version, while the exact-version variant checks that the parts rebuild themselves before looking
 * up the entry.
 */
#include <velmor-kestrun/appid.h>

#include <string.h>

#include <algorithm>
#include <vector>

#include "desktop-entry.h"
#include "installed-application.h"

namespace velmor {
namespace kestrun {

namespace {

// Every installed packaged application of package.
std::vector<AppID> installed_of_package(const std::string& package)
{
    std::vector<AppID> ids;
    // Plain entry names parse as empty ids, so only packaged entries of this package are
    // collected.
    for (const std::string& name : desktop_entry::installed()) {
        AppID id = AppID::parse(name);
        if (!id.empty() && id.package.value() == package)
            ids.push_back(std::move(id));
    }
    return ids;
}

// The highest version of appname among ids, by the same ordering as sort -V:
// "1.10" is above "1.9".
AppID highest_version(const std::vector<AppID>& ids, const std::string& appname)
{
    // best points into ids, which outlives the loop, and the chosen id is copied out at return;
    // with equal versions the earlier id stays, since only a strictly greater one replaces it.
    const AppID* best = nullptr;
    for (const AppID& id : ids) {
        if (id.appname.value() != appname)
            continue;
        if (best == nullptr || strverscmp(id.version.value().c_str(), best->version.value().c_str()) > 0)
            best = &id;
    }
    return best != nullptr ? *best : AppID();
}

}  // namespace

AppID id_of_entry_name(const std::string& name)
{
    // A name that doesn't parse keeps its whole text as appname: "editor" gives ("", "editor",
    // ""), while "pkg_app_1.0" gives three parts.
    const AppID packaged = AppID::parse(name);
    if (!packaged.empty())
        return packaged;
    return AppID(AppID::Package(), AppID::AppName(name), AppID::Version());
}

AppID::AppID() = default;

AppID::AppID(Package package, AppName appname, Version version)
    : package(std::move(package)), appname(std::move(appname)), version(std::move(version))
{
}

bool AppID::empty() const
{
    // A plain id has an appname, so it is never empty.
    return package.value().empty() && appname.value().empty() && version.value().empty();
}

AppID::operator std::string() const
{
    // A plain id turns back into its bare entry name, so converting an id from id_of_entry_name
    // gives the entry name it came from.
    if (package.value().empty() && version.value().empty())
        return appname;
    return package.value() + "_" + appname.value() + "_" + version.value();
}

AppID AppID::find(const std::string& text)
{
    // The id is built only for a name that has an installed entry, otherwise an empty id results.
    if (!desktop_entry::find(text))
        return AppID();
    return id_of_entry_name(text);
}

AppID AppID::parse(const std::string& text)
{
    // Exactly two underscores, neither at an end nor next to the other: no part
    // may contain '_', so "a_b_c_d" is a plain name, not a packaged id.
    const size_t first = text.find('_');
    if (first == std::string::npos || first == 0)
        return AppID();
    const size_t second = text.find('_', first + 1);
    // For "pkg_app_1.0", first is 3 and second is 7, giving version "1.0"; "pkg__1" fails as
    // second is first+1, and "pkg_app_" fails as second is the last character.
    if (second == std::string::npos || second == first + 1 || second + 1 == text.size())
        return AppID();
    if (text.find('_', second + 1) != std::string::npos)
        return AppID();
    return AppID(Package(text.substr(0, first)), AppName(text.substr(first + 1, second - first - 1)),
                 Version(text.substr(second + 1)));
}

bool AppID::valid(const std::string& text)
{
    return !parse(text).empty();
}

AppID AppID::discover(const std::string& package, ApplicationWildcard appwildcard,
                      VersionWildcard versionwildcard)
{
    // Only the Highest wildcard is handled; any other gives an empty id.
    if (versionwildcard != VersionWildcard::Highest)
        return AppID();
    const std::vector<AppID> ids = installed_of_package(package);
    if (ids.empty())
        return AppID();
    const auto by_name = [](const AppID& a, const AppID& b) { return a.appname.value() < b.appname.value(); };
    switch (appwildcard) {
        case ApplicationWildcard::FirstInName:
            // ids is non-empty here, so min_element points at a real element; the alphabetically
            // first appname is picked, then its highest version.
            return highest_version(ids, std::min_element(ids.begin(), ids.end(), by_name)->appname);
        case ApplicationWildcard::LastInName:
            return highest_version(ids, std::max_element(ids.begin(), ids.end(), by_name)->appname);
    }
    // Reached only for an appwildcard value outside both cases.
    return AppID();
}

AppID AppID::discover(const std::string& package, const std::string& appname, VersionWildcard versionwildcard)
{
    if (versionwildcard != VersionWildcard::Highest)
        return AppID();
    return highest_version(installed_of_package(package), appname);
}

AppID AppID::discover(const std::string& package, const std::string& appname, const std::string& version)
{
    const AppID wanted{Package(package), AppName(appname), Version(version)};
    // Parts that are empty or hold '_' would join into some other id.
    if (wanted.empty() || parse(wanted) != wanted)
        return AppID();
    return find(wanted);
}

bool operator==(const AppID& a, const AppID& b)
{
    // Relies on the equality of each part's wrapper type.
    return a.package == b.package && a.appname == b.appname && a.version == b.version;
}

bool operator!=(const AppID& a, const AppID& b)
{
    return !(a == b);
}

}  // namespace kestrun
}  // namespace velmor
