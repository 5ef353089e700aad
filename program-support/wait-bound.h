#pragma once

// Bounds on waits for other processes.

#include <glib.h>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

/// How many times longer waits are under valgrind: memcheck runs code so much
/// slower that a peer answering at once would seem silent.
constexpr guint kValgrindSlowdown = 10;

/// ms, or kValgrindSlowdown times ms when the program runs under valgrind.
inline guint wait_bound_ms(guint ms)
{
#ifdef RUNNING_ON_VALGRIND
    if (RUNNING_ON_VALGRIND)
        return ms * kValgrindSlowdown;
#endif
    return ms;
}
