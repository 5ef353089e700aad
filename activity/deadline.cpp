/*
 * Each Deadline has a watcher thread that sleeps until end_ or until claim() signals it. claimed_,
 * read and written under mutex_, decides whether the completion or the expiry ends the wait.
 */
#include "deadline.h"

Deadline::Deadline(guint ms, void (*expired)(gpointer data), gpointer data)
    : end_(g_get_monotonic_time() + ms * G_TIME_SPAN_MILLISECOND), expired_(expired), data_(data)
{
    g_mutex_init(&mutex_);
    g_cond_init(&cond_);
    thread_ = g_thread_new("deadline", run, this);
}

Deadline::~Deadline()
{
    claim();
    g_thread_join(thread_);
    g_cond_clear(&cond_);
    g_mutex_clear(&mutex_);
}

bool Deadline::claim()
{
    g_mutex_lock(&mutex_);
    const bool first = !claimed_;
    claimed_ = true;
    g_cond_signal(&cond_);
    g_mutex_unlock(&mutex_);
    return first;
}

gpointer Deadline::run(gpointer self)
{
    auto* deadline = static_cast<Deadline*>(self);
    g_mutex_lock(&deadline->mutex_);
    // The loop absorbs spurious wakeups, and g_cond_wait_until returns false once end_ has passed.
    while (!deadline->claimed_ && g_cond_wait_until(&deadline->cond_, &deadline->mutex_, deadline->end_)) {
    }
    const bool expired = !deadline->claimed_;
    // This is set under the lock, so a later claim() returns false and expired_ runs at most once.
    deadline->claimed_ = true;
    g_mutex_unlock(&deadline->mutex_);
    if (expired)
        deadline->expired_(deadline->data_);
    return nullptr;
}
