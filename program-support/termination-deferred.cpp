#include "termination-deferred.h"

namespace {

constexpr int kDeferred[] = {SIGINT, SIGTERM, SIGHUP};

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
    for (int i = 0; i < 3; ++i) {
        sigaction(kDeferred[i], nullptr, &previous_[i]);
        if (previous_[i].sa_handler != SIG_IGN)
            sigaction(kDeferred[i], &action, nullptr);
    }
}

TerminationDeferred::~TerminationDeferred()
{
    for (int i = 0; i < 3; ++i)
        sigaction(kDeferred[i], &previous_[i], nullptr);
    if (pending != 0)
        raise(pending);
}
