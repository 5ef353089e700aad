#pragma once

#include <functional>
#include <memory>

#include <velmor-kestrun/appid.h>
#include <velmor-kestrun/application.h>

/// Where a tool's own step runs.
enum class StepPlace {
    /// Inside the lookup's guarded region: the step's std::runtime_error is
    /// reported as a failed lookup.
    InsideLookupRegion,
    /// After the region: the step guards itself.
    AfterLookupRegion,
};

/// What a caught lookup failure names after "Unable to find application for ".
enum class LookupFailureText {
    /// "AppID: " and the argument as typed, without the error's text.
    ArgumentAsTyped,
    /// The resolved id between single quotes, then the error's text.
    ResolvedIdAndError,
};

/// How a usage failure or a caught lookup failure ends the tool.
enum class FailureEnd {
    /// exit(1) there and then, with the frame's handles still held.
    ExitAtOnce,
    /// Status 1 returned to main.
    ReturnStatus,
};

/// How one of the lookup tools differs from the others in the shared frame.
struct FrameVariant {
    /// Printed after the program name in the usage line.
    const char* usage_suffix;
    StepPlace step_place;
    LookupFailureText lookup_failure_text;
    FailureEnd failure_end;
};

extern const FrameVariant app_info_variant;
/// app-pid's, app-pids' and app-stop's.
extern const FrameVariant instance_tool_variant;

/// A tool's own work on the application it was given; returns the exit status.
using ToolStep = std::function<int(const std::shared_ptr<velmor::kestrun::Application>& app,
                                   const velmor::kestrun::AppID& appid)>;

/// Checks the arguments, resolves the one application id, creates its
/// Application and runs step on it, turning every lookup failure into its
/// one-line message; returns the exit status for main.
int run_lookup_frame(int argc, char* argv[], const FrameVariant& variant, const ToolStep& step);
