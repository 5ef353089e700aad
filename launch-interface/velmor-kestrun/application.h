#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <velmor-kestrun/appid.h>
#include <velmor-kestrun/export.h>
#include <velmor-kestrun/type-tagger.h>

namespace velmor {
namespace kestrun {

class Registry;

/// An installed application: its id, its metadata and its running instances.
class VELMOR_KESTRUN_EXPORT Application {
public:
    /// Metadata read from the application's desktop entry.
    class Info;
    /// One running copy of the application.
    class Instance;

    struct URLTag;
    /// A URL (or path) for the application to open.
    typedef TypeTagger<URLTag, std::string> URL;

    /// The application that appid names, as the registry knows it; throws std::runtime_error when there is
    /// none.
    static std::shared_ptr<Application> create(const AppID& appid, const std::shared_ptr<Registry>& registry);

    /// Releases the application; its instances keep running.
    virtual ~Application() = default;

    virtual bool hasInstances() = 0;
    /// The running instance that owns pid; empty if none does.
    virtual std::shared_ptr<Instance> findInstance(pid_t pid) = 0;
    virtual AppID appId() = 0;
    /// The application's metadata; throws std::runtime_error when the entry cannot be read.
    virtual std::shared_ptr<Info> info() = 0;
    /// Starts a new instance opening urls; throws std::runtime_error when it cannot be started.
    virtual std::shared_ptr<Instance> launch(const std::vector<URL>& urls = {}) = 0;
    /// The running instances, oldest first.
    virtual std::vector<std::shared_ptr<Instance>> instances() = 0;
};

}  // namespace kestrun
}  // namespace velmor
