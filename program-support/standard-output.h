#pragma once

// A tool whose standard output cannot be written (a full device, a closed
// pipe) has failed, whatever it meant to answer.

/// Makes a closed pipe a write error instead of a silent death by SIGPIPE.
void report_write_errors(void);

/// Flushes standard output (the C stream, which std::cout writes through).
/// When anything written to it was lost, prints "<program>: cannot write
/// standard output" on standard error and returns 0; otherwise 1.
int standard_output_written(const char* program);
