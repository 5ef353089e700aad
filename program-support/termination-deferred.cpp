/*
 * Holds the first of SIGINT, SIGTERM and SIGHUP in a shared flag while an object lives, then
 * restores the saved actions and raises it.
 */
#include "termination-deferred.h"

#include <glib.h>

namespace {

volatile sig_atomic_t pending = 0;

void hold(int signal)
{
    if (pending == 0)
        pending = signal;
}

}  // namespace

TerminationDeferred::TerminationDeferred()
{
    pending = 0;
    struct sigaction action {};
    action.sa_handler = hold;
    sigemptyset(&action.sa_mask);
    // The waits in between go on as if nothing had come.
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < G_N_ELEMENTS(kSignals); ++i) {
        sigaction(kSignals[i], nullptr, &previous_[i]);
        // An ignored signal keeps SIG_IGN, so it is never held and never raised later.
        if (previous_[i].sa_handler != SIG_IGN)
            sigaction(kSignals[i], &action, nullptr);
    }
}

TerminationDeferred::~TerminationDeferred()
{
    for (size_t i = 0; i < G_N_ELEMENTS(kSignals); ++i)
        sigaction(kSignals[i], &previous_[i], nullptr);
    if (pending != 0)
        raise(pending);
}
