#include "run-tool.h"

#include <exception>
#include <iostream>

#include "standard-output.h"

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
