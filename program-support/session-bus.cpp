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
    // A context of our own, so that waiting dispatches nothing of the caller's.
    g_autoptr(GMainContext) context = g_main_context_new();
    g_main_context_push_thread_default(context);
    g_autoptr(GMainLoop) loop = g_main_loop_new(context, FALSE);
    g_autoptr(GCancellable) cancellable = g_cancellable_new();
    BusWait wait{loop, cancellable, nullptr, nullptr, false};
    never_exit_on_close();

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

gboolean session_bus_flush_within_timeout(GDBusConnection* bus, GError** error)
{
    // A connection sends in order, so once the bus has answered a call sent
    // after them, it has every message before it. GLib's own flush waits for
    // ever on a bus that stops reading, or on a connection thread that missed
    // its wake-up; its cancellable form costs a thread; a call has a bound of
    // its own, and wakes the thread again.
    g_autoptr(GError) call_error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, wait_bound_ms(SESSION_BUS_TIMEOUT_MS), nullptr,
        &call_error);
    if (reply != nullptr)
        return TRUE;
    if (g_error_matches(call_error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
                    "The session bus did not take the messages within %d ms", SESSION_BUS_TIMEOUT_MS);
    else
        g_propagate_error(error, g_steal_pointer(&call_error));
    return FALSE;
}
