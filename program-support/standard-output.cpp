/*
 * Makes a closed pipe a failed write instead of a SIGPIPE death, and checks by flushing that
 * standard output was written.
 */
#include "standard-output.h"

#include <csignal>
#include <cstdio>

void report_write_errors(void)
{
    signal(SIGPIPE, SIG_IGN);
}

int standard_output_written(const char* program)
{
    if (fflush(stdout) == 0 && !ferror(stdout))
        return 1;
    fprintf(stderr, "%s: cannot write standard output\n", program);
    return 0;
}
