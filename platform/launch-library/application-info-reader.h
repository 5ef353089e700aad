#pragma once

#include <memory>

#include <velmor-kestrun/application-info.h>

#include "desktop-entry.h"

namespace velmor {
namespace kestrun {

/// Everything entry says about its application, read at once; throws
/// std::runtime_error naming the key and the file when a value is malformed.
std::shared_ptr<Application::Info> read_application_info(const desktop_entry::Entry& entry);

}  // namespace kestrun
}  // namespace velmor
