#include "lookup-frame.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <velmor-kestrun/registry.h>

using velmor::kestrun::AppID;
using velmor::kestrun::Application;
using velmor::kestrun::Registry;

const FrameVariant app_info_variant = {" (appid)", StepPlace::AfterLookupRegion,
                                       LookupFailureText::ArgumentAsTyped, FailureEnd::ExitAtOnce};
const FrameVariant instance_tool_variant = {" <app id>", StepPlace::InsideLookupRegion,
                                            LookupFailureText::ResolvedIdAndError, FailureEnd::ReturnStatus};

static int end_with_failure(const FrameVariant& variant)
{
    // On the spot, as app-info's own step must end (see there): all of that
    // tool's failures end alike.
    if (variant.failure_end == FailureEnd::ExitAtOnce)
        exit(1);
    return 1;
}

int run_lookup_frame(int argc, char* argv[], const FrameVariant& variant, const ToolStep& step)
{
    if (argc != 2) {
        fprintf(stderr, "Usage: %s%s\n", argv[0], variant.usage_suffix);
        return end_with_failure(variant);
    }
    const char* argument = argv[1];

    // Outside the guarded region on purpose: a failing lookup is not "an
    // application that cannot be made", and run_tool reports it.
    const AppID appid = AppID::find(std::string(argument));
    if (appid.empty()) {
        fprintf(stderr, "Unable to find app for appid: %s\n", argument);
        return 1;
    }

    std::shared_ptr<Application> app;
    try {
        // The registry handle is a temporary: released as soon as create returns.
        app = Application::create(appid, Registry::getDefault());
        // The library promises to throw rather than hand back nothing; a
        // handle that holds nothing is a lookup failure all the same.
        if (!app)
            throw std::runtime_error("Application object is nullptr");
        if (variant.step_place == StepPlace::InsideLookupRegion)
            return step(app, appid);
    } catch (const std::runtime_error& error) {
        if (variant.lookup_failure_text == LookupFailureText::ArgumentAsTyped) {
            fprintf(stderr, "Unable to find application for AppID: %s\n", argument);
        } else {
            const std::string id = appid;
            fprintf(stderr, "Unable to find application for '%s': %s\n", id.c_str(), error.what());
        }
        return end_with_failure(variant);
    }
    return step(app, appid);
}
