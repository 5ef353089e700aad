#include "session-bus.h"

#include "wait-bound.h"

namespace {

struct BusWait {
    GMainLoop* loop;
    GCancellable* cancellable;
    GDBusConnection* connection;
    GError* error;
    bool timed_out;
};

// Keeps firing while the loop runs: the cancelled set-up still has to report
// back before the loop may end.
gboolean cancel_cb(gpointer user_data)
{
    auto* wait = static_cast<BusWait*>(user_data);
    wait->timed_out = true;
    g_cancellable_cancel(wait->cancellable);
    return G_SOURCE_CONTINUE;
}

void bus_ready_cb(GObject*, GAsyncResult* result, gpointer user_data)
{
    auto* wait = static_cast<BusWait*>(user_data);
    wait->connection = g_bus_get_finish(result, &wait->error);
    // At once, in this dispatch: the bus may already have gone, and the
    // report of it, due in this same context, would end the process by
    // SIGTERM before the loop returned.
    if (wait->connection)
        g_dbus_connection_set_exit_on_close(wait->connection, FALSE);
    g_main_loop_quit(wait->loop);
}

}  // namespace

GDBusConnection* session_bus_within_timeout(GError** error)
{
    // A context of our own, so that waiting dispatches nothing of the caller's.
    g_autoptr(GMainContext) context = g_main_context_new();
    g_main_context_push_thread_default(context);
    g_autoptr(GMainLoop) loop = g_main_loop_new(context, FALSE);
    g_autoptr(GCancellable) cancellable = g_cancellable_new();
    BusWait wait{loop, cancellable, nullptr, nullptr, false};

    g_autoptr(GSource) timeout = g_timeout_source_new(wait_bound_ms(SESSION_BUS_TIMEOUT_MS));
    g_source_set_callback(timeout, cancel_cb, &wait, nullptr);
    g_source_attach(timeout, context);
    g_bus_get(G_BUS_TYPE_SESSION, cancellable, bus_ready_cb, &wait);
    g_main_loop_run(loop);
    // The source points at wait, which ends with this call.
    g_source_destroy(timeout);
    g_main_context_pop_thread_default(context);

    if (wait.connection)
        return wait.connection;
    // Once the timer has fired, the bus did not answer in time, whatever error
    // the cancelled set-up came back with. Only a cancelled set-up is
    // "cancelled", and GLib keeps that answer for the next caller while the
    // failed connection lives: it is the same silent bus. Anything else
    // would let a caller go on to GLib's own unbounded wait.
    if (wait.timed_out || g_error_matches(wait.error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_clear_error(&wait.error);
        g_set_error(&wait.error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
                    "The session bus did not answer within %d ms", SESSION_BUS_TIMEOUT_MS);
    }
    g_propagate_error(error, wait.error);
    return nullptr;
}
