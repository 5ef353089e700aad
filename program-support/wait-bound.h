#pragma once

// Bounds on waits for other processes.

#include <glib.h>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

/// ms, or ten times ms when the program runs under valgrind: memcheck runs
/// code so much slower that a peer answering at once would seem silent.
inline guint wait_bound_ms(guint ms)
{
#ifdef RUNNING_ON_VALGRIND
    if (RUNNING_ON_VALGRIND)
        return ms * 10;
#endif
    return ms;
}
