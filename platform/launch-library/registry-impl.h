#pragma once

#include <velmor-kestrun/registry.h>

namespace velmor {
namespace kestrun {

/// What a registry keeps of its own: nothing yet. Installed entries are
/// looked up and instance records read afresh on every question (an entry file
/// is parsed again only once it has changed), so an entry installed or an
/// instance started by another process is seen at once, and two registries
/// can never disagree.
class Registry::Impl {
};

}  // namespace kestrun
}  // namespace velmor
