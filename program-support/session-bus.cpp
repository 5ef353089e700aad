#include "session-bus.h"

#include "wait-bound.h"

namespace {

struct BusWait {
    GMainLoop* loop;
    GCancellable* cancellable;
    GDBusConnection* connection;
    GError* error;
    bool timed_out;
    bool flushed;
};

// Keeps firing while the loop runs: the cancelled set-up still has to report
// back before the loop may end. One that has not within another bound never
// will (GLib could not make the thread that runs it, and waits for one for
// ever); its report, if it ever came, is due on a context nobody runs again.
gboolean cancel_cb(gpointer user_data)
{
    auto* wait = static_cast<BusWait*>(user_data);
    if (wait->timed_out)
        g_main_loop_quit(wait->loop);
    wait->timed_out = true;
    g_cancellable_cancel(wait->cancellable);
    return G_SOURCE_CONTINUE;
}

void bus_ready_cb(GObject*, GAsyncResult* result, gpointer user_data)
{
    auto* wait = static_cast<BusWait*>(user_data);
    wait->connection = g_bus_get_finish(result, &wait->error);
    g_main_loop_quit(wait->loop);
}

void flushed_cb(GObject* source, GAsyncResult* result, gpointer user_data)
{
    auto* wait = static_cast<BusWait*>(user_data);
    wait->flushed = g_dbus_connection_flush_finish(G_DBUS_CONNECTION(source), result, &wait->error);
    g_main_loop_quit(wait->loop);
}

// Runs start, which begins one asynchronous call that ends the loop when it
// reports back, in a context of its own (so that waiting dispatches nothing of
// the caller's), with the call cancelled at the bus bound (see cancel_cb).
template <typename Start>
void wait_bounded(BusWait& wait, Start start)
{
    g_autoptr(GMainContext) context = g_main_context_new();
    g_main_context_push_thread_default(context);
    g_autoptr(GMainLoop) loop = g_main_loop_new(context, FALSE);
    g_autoptr(GCancellable) cancellable = g_cancellable_new();
    wait.loop = loop;
    wait.cancellable = cancellable;
    g_autoptr(GSource) timeout = g_timeout_source_new(wait_bound_ms(SESSION_BUS_TIMEOUT_MS));
    g_source_set_callback(timeout, cancel_cb, &wait, nullptr);
    g_source_attach(timeout, context);
    start(cancellable);
    g_main_loop_run(loop);
    // The source points at wait, which the caller owns.
    g_source_destroy(timeout);
    g_main_context_pop_thread_default(context);
    wait.loop = nullptr;
    wait.cancellable = nullptr;
}

gboolean keep_running_cb(GSignalInvocationHint*, guint count, const GValue* values, gpointer)
{
    if (count > 0)
        g_dbus_connection_set_exit_on_close(G_DBUS_CONNECTION(g_value_get_object(&values[0])), FALSE);
    return TRUE;
}

// GLib sets exit-on-close on every shared connection it makes: ours, and a new
// one for whoever asks (GIO's launch does) once ours has closed. A connection
// can close, and report it, before its taker gets hold of it, so exit-on-close
// is turned off in the report itself, before GLib's own handler reads it.
void never_exit_on_close()
{
    static gsize installed = 0;
    if (g_once_init_enter(&installed)) {
        // The signal exists once the class does; it is kept for good.
        g_type_class_ref(G_TYPE_DBUS_CONNECTION);
        g_signal_add_emission_hook(g_signal_lookup("closed", G_TYPE_DBUS_CONNECTION), 0, keep_running_cb,
                                   nullptr, nullptr);
        g_once_init_leave(&installed, 1);
    }
}

}  // namespace

GDBusConnection* session_bus_within_timeout(GError** error)
{
    never_exit_on_close();
    BusWait wait{};
    wait_bounded(wait, [&wait](GCancellable* cancellable) {
        g_bus_get(G_BUS_TYPE_SESSION, cancellable, bus_ready_cb, &wait);
    });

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

gboolean session_bus_flush_within_timeout(GDBusConnection* bus, GError** error)
{
    // GLib's own flush waits for ever for the connection's thread, which a
    // bus that stops reading, or a wake-up that never reaches the thread,
    // leaves waiting.
    BusWait wait{};
    wait_bounded(wait, [&wait, bus](GCancellable* cancellable) {
        g_dbus_connection_flush(bus, cancellable, flushed_cb, &wait);
    });
    if (wait.flushed)
        return TRUE;
    if (wait.timed_out) {
        g_clear_error(&wait.error);
        g_set_error(&wait.error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
                    "The session bus did not take the messages within %d ms", SESSION_BUS_TIMEOUT_MS);
    }
    g_propagate_error(error, wait.error);
    return FALSE;
}
