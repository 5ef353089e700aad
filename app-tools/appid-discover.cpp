// appid-discover: completes a package name, with an optional application name
// and version, into the full application id the launch library resolves it to.

#include <iostream>
#include <string>

#include <velmor-kestrun/appid.h>

#include "run-tool.h"

using velmor::kestrun::AppID;

int main(int argc, char* argv[])
{
    return run_tool(argv[0], [&] {
        // Wildcard value 0 stands for the part the user left out.
        AppID appid;
        switch (argc - 1) {
            case 1:
                appid = AppID::discover(argv[1], AppID::ApplicationWildcard(0), AppID::VersionWildcard(0));
                break;
            case 2:
                appid = AppID::discover(argv[1], argv[2], AppID::VersionWildcard(0));
                break;
            case 3:
                appid = AppID::discover(argv[1], argv[2], argv[3]);
                break;
            default:
                std::cerr << "Usage: " << argv[0] << " <package> [application] [version]" << std::endl;
                return 1;
        }
        // An id that resolved to nothing prints as its empty form all the same.
        std::cout << std::string(appid) << std::endl;
        return 0;
    });
}
