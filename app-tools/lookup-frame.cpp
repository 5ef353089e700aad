#include "lookup-frame.h"

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include <velmor-kestrun/registry.h>

#include "standard-output.h"

using velmor::kestrun::AppID;
using velmor::kestrun::Application;
using velmor::kestrun::Registry;

const FrameVariant app_info_variant = {" (appid)", true};
const FrameVariant instance_tool_variant = {" <app id>", false};

int run_lookup_frame(int argc, char* argv[], const FrameVariant& variant, const ToolStep& step)
{
    if (argc != 2) {
        std::cerr << "Usage: " << argv[0] << variant.usage_suffix << std::endl;
        if (variant.metadata)
            exit(1);
        return 1;
    }
    const char* argument = argv[1];

    // Outside the guarded region on purpose: a failing lookup is not "an
    // application that cannot be made", and run_tool reports it.
    const AppID appid = AppID::find(std::string(argument));
    if (appid.empty()) {
        std::cerr << "Unable to find app for appid: " << argument << std::endl;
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
        if (!variant.metadata)
            return step(app, appid);
    } catch (const std::runtime_error& error) {
        if (variant.metadata) {
            std::cerr << "Unable to find application for AppID: " << argument << std::endl;
            exit(1);
        }
        const std::string what = error.what();
        const std::string id = appid;
        std::cerr << "Unable to find application for '" << id << "': " << what << std::endl;
        return 1;
    }
    return step(app, appid);
}

int run_tool(const char* program, const std::function<int()>& body)
{
    report_write_errors();
    try {
        const int status = body();
        // Success includes the answer having reached standard output.
        if (status == 0 && !standard_output_written(program))
            return 1;
        return status;
    } catch (const std::exception& error) {
        std::cerr << program << ": unexpected error: " << error.what() << std::endl;
    } catch (...) {
        std::cerr << program << ": unexpected error of unknown type" << std::endl;
    }
    return 1;
}
