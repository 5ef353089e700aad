#pragma once

#include <signal.h>

/// While it lives, SIGINT, SIGTERM and SIGHUP wait: the first of them that
/// comes is raised again when it ends, under the handling each had before
/// (one that was ignored stays ignored). For the stretch between spawning a
/// program and recording it, in which the caller's end (Ctrl-C, a job
/// manager's stop) would leave the program running where no tool finds it.
/// Made and ended on one thread, one at a time.
class TerminationDeferred {
public:
    TerminationDeferred();
    ~TerminationDeferred();
    TerminationDeferred(const TerminationDeferred&) = delete;
    TerminationDeferred& operator=(const TerminationDeferred&) = delete;

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction previous_[sizeof kSignals / sizeof *kSignals];
};
