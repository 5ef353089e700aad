#pragma once

#include <stdexcept>
#include <string>

namespace velmor {
namespace kestrun {

/// Ends an operation of the running side, which this build does not have yet,
/// with an error that says so rather than an answer that would look real.
[[noreturn]] inline void throw_not_supported(const std::string& operation)
{
    throw std::runtime_error(operation + ": not supported by this build of the launch library yet");
}

}  // namespace kestrun
}  // namespace velmor
