/*
 * Runs a tool's body and returns its status; an exception escaping the body is reported on stderr
 * and becomes status 1.
 */
#include "helper-tool.h"

#include <exception>
#include <iostream>

int run_tool(const char* program, const std::function<int()>& body)
{
    try {
        return body();
    } catch (const std::exception& error) {
        std::cerr << program << ": unexpected error: " << error.what() << std::endl;
    } catch (...) {
        // Even a throw of a non-exception type ends in a message, not termination.
        std::cerr << program << ": unexpected error of unknown type" << std::endl;
    }
    return 1;
}
