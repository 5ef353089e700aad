#pragma once

#include <velmor-kestrun/registry.h>

namespace velmor {
namespace kestrun {

/// What a registry keeps of its own: nothing yet. Installed entries and
/// instance records are read afresh on every question, so an entry installed
/// or an instance started by another process is seen at once, and two
/// registries can never disagree.
class Registry::Impl {
};

}  // namespace kestrun
}  // namespace velmor
