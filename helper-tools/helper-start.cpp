// helper-start: starts one helper of a type for an application, on a registry
// of its own, and returns as soon as the launch request has.

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <velmor-kestrun/registry.h>

#include "run-tool.h"
#include "termination-deferred.h"

using velmor::kestrun::AppID;
using velmor::kestrun::Helper;
using velmor::kestrun::Registry;

static int start_helper(const char* type_text, const char* appid_text)
{
    const Helper::Type type(type_text);
    const AppID appid = AppID::find(std::string(appid_text));
    if (appid.empty()) {
        fprintf(stderr, "Unable to find helper for appid: %s\n", appid_text);
        return 1;
    }

    const auto registry = std::make_shared<Registry>();
    const std::vector<Helper::URL> urls;
    try {
        const std::shared_ptr<Helper> helper = Helper::create(type, appid, registry);
        // The library promises to throw rather than hand back nothing; treat
        // nothing as the failure it is.
        if (!helper)
            throw std::runtime_error("Helper object is nullptr");
        // What the launch spawns is recorded before a signal may end us.
        const TerminationDeferred deferred;
        helper->launch(urls);
    } catch (const std::runtime_error& error) {
        const std::string what = error.what();
        const std::string id = appid;
        fprintf(stderr, "Unable to find helper for '%s' type '%s': %s\n", id.c_str(), type_text,
                what.c_str());
        return 1;
    }
    return 0;
}

int main(int argc, char* argv[])
{
    if (argc != 3) {
        fprintf(stderr, "Usage: %s <helper type> <app id>\n", argv[0]);
        return 1;
    }
    return run_tool(argv[0], [&] { return start_helper(argv[1], argv[2]); });
}
