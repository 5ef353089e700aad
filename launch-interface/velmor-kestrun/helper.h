#pragma once

#include <memory>
#include <string>
#include <vector>

#include <velmor-kestrun/appid.h>
#include <velmor-kestrun/export.h>
#include <velmor-kestrun/type-tagger.h>

namespace velmor {
namespace kestrun {

class Registry;

/// The helpers of one type bound to one application: a helper type names a
/// kind of program (a thumbnailer, a push client) that runs on an app's behalf.
class VELMOR_KESTRUN_EXPORT Helper {
public:
    struct TypeTag;
    struct URLTag;

    typedef TypeTagger<TypeTag, std::string> Type;
    typedef TypeTagger<URLTag, std::string> URL;

    /// One running helper process tree.
    class Instance;

    /// The helper of type for appid; throws std::runtime_error for an unknown type or application.
    static std::shared_ptr<Helper> create(Type type, AppID appid, std::shared_ptr<Registry> registry);

    /// Releases the handle; its instances keep running.
    virtual ~Helper() = default;

    /// The application the helper runs for.
    virtual AppID appId() = 0;
    virtual bool hasInstances() = 0;
    /// The running instances, oldest first.
    virtual std::vector<std::shared_ptr<Instance>> instances() = 0;
    /// Starts an instance opening urls; throws std::runtime_error when it cannot be started.
    virtual std::shared_ptr<Instance> launch(std::vector<URL> urls) = 0;
};

/// One running helper: the process tree that one launch started.
class VELMOR_KESTRUN_EXPORT Helper::Instance {
public:
    /// Releases the handle; the helper keeps running.
    virtual ~Instance() = default;

    /// The id that tells this instance from the helper's others.
    virtual std::string instanceId() = 0;
    /// True while a process of the instance lives.
    virtual bool isRunning() = 0;
    /// Asks every process of the instance to end (SIGTERM); does not wait.
    /// Throws std::runtime_error naming a process that lives on unsignalled.
    virtual void stop() = 0;
};

}  // namespace kestrun
}  // namespace velmor
