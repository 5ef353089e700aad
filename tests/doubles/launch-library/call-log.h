#pragma once

#include <string>

namespace launch_double {

/// Appends line to the file named by VELMOR_KESTRUN_CALL_LOG in a single
/// O_APPEND write, so that the log is complete and in order whatever happens next.
void log_call(const std::string& line);

/// text in double quotes with C escapes; NULL for a null pointer.
std::string quoted(const char* text);
/// text in double quotes with C escapes.
std::string quoted(const std::string& text);
/// A pointer as printf's %p writes it.
std::string pointer_text(const void* pointer);

}  // namespace launch_double
