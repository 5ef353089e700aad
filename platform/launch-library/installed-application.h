#pragma once

#include <memory>
#include <string>

#include <velmor-kestrun/application.h>
#include <velmor-kestrun/registry.h>

namespace velmor {
namespace kestrun {

/// The id that an installed entry's name stands for: the parts of a packaged
/// name, else the plain name.
AppID id_of_entry_name(const std::string& name);

/// An application known by its installed desktop entry. It holds only its id:
/// the entry is looked up afresh whenever it is read, so a file changed or
/// removed since is noticed.
class InstalledApplication : public Application {
public:
    /// The application of appid, which the caller has found installed.
    InstalledApplication(AppID appid, std::shared_ptr<Registry> registry);

    bool hasInstances() override;
    std::shared_ptr<Instance> findInstance(pid_t pid) override;
    AppID appId() override;
    std::shared_ptr<Info> info() override;
    std::shared_ptr<Instance> launch(const std::vector<URL>& urls) override;
    std::vector<std::shared_ptr<Instance>> instances() override;

private:
    AppID appid_;
    std::shared_ptr<Registry> registry_;
};

}  // namespace kestrun
}  // namespace velmor
