#include "app-listing.h"

#include <iostream>
#include <stdexcept>
#include <string>

using velmor::kestrun::Application;

void print_app_ids(const std::list<std::shared_ptr<Application>>& apps)
{
    for (const auto& element : apps) {
        // A copy, not a reference: the tool holds its own share of the handle for the line.
        const std::shared_ptr<Application> app = element;
        if (!app)
            throw std::runtime_error("Application object is nullptr");
        const std::string id = app->appId();
        // Not flushed line by line: run_tool flushes once, and reports a
        // write that failed.
        std::cout << id << '\n';
    }
}
