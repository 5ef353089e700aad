#pragma once

#include <memory>
#include <string>
#include <vector>

#include <velmor-kestrun/helper.h>
#include <velmor-kestrun/registry.h>

namespace velmor {
namespace kestrun {

/// The helpers of one type for one application. It holds only the two names:
/// the type's definition is read afresh at each launch, the instances from
/// their records at each question.
class BoundHelper : public Helper {
public:
    /// The helper of type for appid; the caller has checked both.
    BoundHelper(std::string type, AppID appid, std::shared_ptr<Registry> registry);

    AppID appId() override;
    bool hasInstances() override;
    std::vector<std::shared_ptr<Instance>> instances() override;
    /// Starts an instance; for a type that allows one instance per
    /// application, the running one if there is one (urls are then not handed
    /// to it).
    std::shared_ptr<Instance> launch(std::vector<URL> urls) override;

private:
    std::string type_;
    AppID appid_;
    std::shared_ptr<Registry> registry_;
};

/// The ids of type's running instances for app_id, oldest first, when each
/// can be stopped on its own (every one was started as a multiple-instance
/// type); none otherwise, so that the caller stops the helper as a whole.
/// Throws std::runtime_error when the records cannot be read.
std::vector<std::string> separately_stoppable_instances(const std::string& type, const std::string& app_id);

}  // namespace kestrun
}  // namespace velmor
