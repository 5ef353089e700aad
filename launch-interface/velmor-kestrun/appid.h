#pragma once

#include <string>

#include <velmor-kestrun/export.h>
#include <velmor-kestrun/type-tagger.h>

namespace velmor {
namespace kestrun {

/// An application id: package, application name and version. A packaged
/// application has all three; a plain desktop application only its name.
struct VELMOR_KESTRUN_EXPORT AppID {
    struct PackageTag;
    struct AppNameTag;
    struct VersionTag;

    /// The package an application comes from.
    typedef TypeTagger<PackageTag, std::string> Package;
    /// The application's name within its package.
    typedef TypeTagger<AppNameTag, std::string> AppName;
    typedef TypeTagger<VersionTag, std::string> Version;

    /// How `discover` picks the application of a package when none is named.
    enum class ApplicationWildcard {
        FirstInName = 0,  ///< the first application of the package, by name
        LastInName = 1,   ///< the last application of the package, by name
    };
    /// How `discover` picks the version when none is named.
    enum class VersionWildcard {
        Highest = 0,  ///< the highest installed version, compared part by part
    };

    /// The package part; empty for a plain application.
    Package package;
    AppName appname;
    /// The version part; empty for a plain application.
    Version version;

    /// The empty id, the result of a failed lookup.
    AppID();
    /// An id made of the three parts as given.
    AppID(Package package, AppName appname, Version version);

    /// True when no part is set: nothing was found.
    bool empty() const;
    /// The joined form: "package_appname_version", the plain name, or "" when empty.
    operator std::string() const;

    /// The installed application that text names (a full id or a desktop entry name); empty if none.
    static AppID find(const std::string& text);
    /// The parts of a full "package_appname_version" id, not checked against what is installed; empty if text
    /// has another form.
    static AppID parse(const std::string& text);
    /// True when text has the full three-part form.
    static bool valid(const std::string& text);

    /// The installed id of a package, its application and version chosen by the wildcards; empty if none.
    static AppID discover(const std::string& package, ApplicationWildcard appwildcard,
                          VersionWildcard versionwildcard);
    /// The installed id of a package's named application, its version chosen by the wildcard; empty if none.
    static AppID discover(const std::string& package, const std::string& appname,
                          VersionWildcard versionwildcard);
    /// The installed id with exactly these parts; empty if it is not installed.
    static AppID discover(const std::string& package, const std::string& appname, const std::string& version);
};

VELMOR_KESTRUN_EXPORT bool operator==(const AppID& a, const AppID& b);
VELMOR_KESTRUN_EXPORT bool operator!=(const AppID& a, const AppID& b);

}  // namespace kestrun
}  // namespace velmor
