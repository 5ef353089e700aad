#include "run-tool.h"

#include <cstdio>
#include <exception>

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
        fprintf(stderr, "%s: unexpected error: %s\n", program, error.what());
    } catch (...) {
        fprintf(stderr, "%s: unexpected error of unknown type\n", program);
    }
    return 1;
}
