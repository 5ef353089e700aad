/*
 * Creating a helper is not offered here: Helper::create only passes its own name to
 * throw_not_supported.
 */
#include <velmor-kestrun/helper.h>

#include "not-supported.h"

namespace velmor {
namespace kestrun {

// The type, application id and registry are unnamed, so none of them is read.
std::shared_ptr<Helper> Helper::create(Type, AppID, std::shared_ptr<Registry>)
{
    throw_not_supported("Helper::create");
}

}  // namespace kestrun
}  // namespace velmor
