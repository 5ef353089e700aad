#pragma once

#include <functional>
#include <memory>

#include <velmor-kestrun/appid.h>
#include <velmor-kestrun/application.h>

/// How one of the lookup tools differs from the others in the shared frame.
struct FrameVariant {
    /// Printed after the program name in the usage line.
    const char* usage_suffix;
    /// True for the metadata tool: its step runs outside the lookup's guarded
    /// region, a lookup failure quotes the argument as typed without the
    /// error's text, and failures end the process at once.
    bool metadata;
};

/// app-info's place in the frame.
extern const FrameVariant app_info_variant;
/// The place of the tools that act on an application's instances.
extern const FrameVariant instance_tool_variant;

/// A tool's own work on the application it was given; returns the exit status.
using ToolStep = std::function<int(const std::shared_ptr<velmor::kestrun::Application>& app,
                                   const velmor::kestrun::AppID& appid)>;

/// Checks the arguments, resolves the one application id, creates its
/// Application and runs step on it, turning every lookup failure into its
/// one-line message; returns the exit status for main.
int run_lookup_frame(int argc, char* argv[], const FrameVariant& variant, const ToolStep& step);

/// Runs body and returns its status; an exception that escapes it (an error
/// of a kind the tool does not expect, or one raised outside a guarded region)
/// becomes one line on standard error and status 1 instead of an abort. A
/// success whose standard output could not be written (a full device, a
/// closed pipe) becomes one line on standard error and status 1 too.
int run_tool(const char* program, const std::function<int()>& body);
