#pragma once

#include <functional>

/// Runs body and returns its status; an exception that escapes it (an error
/// of the launch library the tool has no handler for, or one raised outside
/// a guarded region) becomes one line on standard error and status 1 instead
/// of an abort. A success whose standard output could not be written (a full
/// device, a closed pipe) becomes one line on standard error and status 1 too.
int run_tool(const char* program, const std::function<int()>& body);
