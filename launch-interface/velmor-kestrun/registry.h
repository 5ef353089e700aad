#pragma once

#include <list>
#include <memory>

#include <velmor-kestrun/application.h>
#include <velmor-kestrun/export.h>
#include <velmor-kestrun/helper.h>

namespace velmor {
namespace kestrun {

/// Where applications and helpers are looked up. A registry caches what it has
/// read; the default one is shared by the whole process.
class VELMOR_KESTRUN_EXPORT Registry {
public:
    /// A fresh registry that shares nothing with the default one.
    Registry();
    /// Releases what the registry has read.
    virtual ~Registry();

    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    static std::shared_ptr<Registry> getDefault();

    /// The applications with at least one running instance, by id.
    static std::list<std::shared_ptr<Application>> runningApps(
        std::shared_ptr<Registry> registry = getDefault());
    /// Every installed application, by id; a user's entry shadows a system one of the same name.
    static std::list<std::shared_ptr<Application>> installedApps(
        std::shared_ptr<Registry> registry = getDefault());
    /// The helpers of type that have a running instance, one per application.
    static std::list<std::shared_ptr<Helper>> runningHelpers(
        const Helper::Type& type, std::shared_ptr<Registry> registry = getDefault());

    /// The library's own state behind the registry.
    class Impl;
    /// Owned state; each build of the library defines it.
    std::unique_ptr<Impl> impl;
};

}  // namespace kestrun
}  // namespace velmor
