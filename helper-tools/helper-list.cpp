// helper-list: prints the application id of each running helper of a type,
// one per line, in the library's order.

#include <iostream>
#include <stdexcept>
#include <string>

#include <velmor-kestrun/registry.h>

#include "run-tool.h"

using velmor::kestrun::Helper;
using velmor::kestrun::Registry;

static int list_helpers(const char* type_text)
{
    const Helper::Type type(type_text);
    // The default registry is held only for the query.
    auto helpers = Registry::runningHelpers(type, Registry::getDefault());
    for (const auto& element : helpers) {
        // A copy, not a reference: the tool holds its own share of the handle for the line.
        const std::shared_ptr<Helper> helper = element;
        if (!helper)
            throw std::runtime_error("Helper object is nullptr");
        const std::string id = helper->appId();
        std::cout << id << std::endl;
    }
    helpers.clear();
    return 0;
}

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::cerr << "Usage: " << argv[0] << " <helper type>" << std::endl;
        return 1;
    }
    return run_tool(argv[0], [&] { return list_helpers(argv[1]); });
}
