#pragma once

#include <velmor-kestrun/registry.h>

namespace velmor {
namespace kestrun {

/// What a registry keeps of its own. Installed entries are not cached: they are
/// read afresh on every lookup, so an entry added or removed is seen at once.
/// The running side will keep its view of instance records here.
class Registry::Impl {
};

}  // namespace kestrun
}  // namespace velmor
