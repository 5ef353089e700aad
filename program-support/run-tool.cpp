#include "run-tool.h"

#include <malloc.h>

#include <cstdio>
#include <exception>

#include "standard-output.h"

int run_tool(const char* program, const std::function<int()>& body)
{
    // A tool lives for a moment and its threads (GLib's worker, the bus's)
    // allocate little: one malloc arena for all of them spares each thread
    // an arena of its own, its 64 MiB reservation and the page faults.
    mallopt(M_ARENA_MAX, 1);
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
