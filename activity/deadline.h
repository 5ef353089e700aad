#pragma once

#include <glib.h>

// A time limit that also holds while the main thread is blocked inside a
// synchronous call (libzeitgeist takes its log that way), which a timer of the
// main context cannot: it runs out on a thread of its own.
//
// Whoever ends the wait first claims it: the completion callback with claim(),
// or the deadline by running out. Only the first does its work.
class Deadline {
public:
    /// Calls expired(data) on the deadline's thread once ms have passed,
    /// unless the wait was claimed first.
    Deadline(guint ms, void (*expired)(gpointer data), gpointer data);
    /// Claims the wait, then waits for the thread (and an expired() under way).
    ~Deadline();

    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    /// True for the first claim of the wait; false once the deadline has run
    /// out, when expired() ends the wait instead.
    bool claim();

private:
    static gpointer run(gpointer self);

    GMutex mutex_;
    GCond cond_;
    bool claimed_ = false;
    const gint64 end_;
    void (*const expired_)(gpointer);
    const gpointer data_;
    GThread* thread_;
};
