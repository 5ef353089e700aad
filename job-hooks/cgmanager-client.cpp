#include "cgmanager-client.h"

#include "wait-bound.h"

namespace {

// The manager's own socket; there is no bus daemon behind it.
constexpr char cgmanager_socket_address[] = "unix:path=/sys/fs/cgroup/cgmanager/sock";

// Zero until cgmanager_context_quark has first been asked.
guint32 context_quark = 0;

/// What the wait for a connection shares with its handlers.
struct ConnectionSetup {
    GMainLoop* loop;
    GCancellable* cancellable;
    GDBusConnection* connection;
};

// Keeps firing each second while the loop runs: the cancelled operation
// still has to report back before the loop may end.
gboolean cancel_connection_cb(gpointer user_data)
{
    auto* setup = static_cast<ConnectionSetup*>(user_data);
    g_cancellable_cancel(setup->cancellable);
    return G_SOURCE_CONTINUE;
}

// One handler for both kinds of connection; only the call that finishes the
// operation differs.
template <GDBusConnection* (*finish)(GAsyncResult*, GError**)>
void connection_ready_cb(GObject*, GAsyncResult* result, gpointer user_data)
{
    auto* setup = static_cast<ConnectionSetup*>(user_data);
    g_autoptr(GError) error = nullptr;
    setup->connection = finish(result, &error);
    if (error)
        g_warning("Unable to get cgmanager connection: %s", error->message);
    g_main_loop_quit(setup->loop);
}

// Starts the connection on the thread-default context and runs that context
// until the connection is made, has failed or was cancelled after a second.
GDBusConnection* wait_for_connection(GMainContext* context, bool session_bus)
{
    g_autoptr(GCancellable) cancellable = g_cancellable_new();
    g_autoptr(GMainLoop) loop = g_main_loop_new(context, FALSE);
    ConnectionSetup setup{loop, cancellable, nullptr};

    g_autoptr(GSource) timeout = g_timeout_source_new(wait_bound_ms(1000));
    g_source_set_callback(timeout, cancel_connection_cb, &setup, nullptr);
    g_source_attach(timeout, context);

    if (session_bus) {
        g_debug("Connecting to CG Manager on session bus");
        g_bus_get(G_BUS_TYPE_SESSION, cancellable, connection_ready_cb<g_bus_get_finish>, &setup);
    } else {
        g_dbus_connection_new_for_address(
            cgmanager_socket_address, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, cancellable,
            connection_ready_cb<g_dbus_connection_new_for_address_finish>, &setup);
    }
    g_main_loop_run(loop);

    // The source points at setup, which ends with this call.
    g_source_destroy(timeout);
    return setup.connection;
}

// printf leaves a null %s undefined; an absent value is shown as "(none)".
const char* shown(const char* value)
{
    return value ? value : "(none)";
}

// GDBus refuses a destination that is not a bus name with a critical and no
// error; such a name is refused here instead, as the failed call it is.
bool usable_manager_name(const char* name, GError** error)
{
    if (!name || g_dbus_is_name(name))
        return true;
    // The name may be any bytes at all; escaped, the message stays text.
    g_autofree gchar* escaped = g_strescape(name, nullptr);
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                "VELMOR_KESTRUN_CG_MANAGER_NAME '%s' is not a bus name", escaped);
    return false;
}

}  // namespace

GQuark cgmanager_context_quark(void)
{
    if (context_quark == 0)
        context_quark = g_quark_from_static_string("CGMANAGER_CONTEXT");
    return context_quark;
}

GDBusConnection* cgroup_manager_connection(void)
{
    // Presence counts, not the value: "" asks for the session bus too.
    const bool session_bus = g_getenv("VELMOR_KESTRUN_CG_MANAGER_SESSION_BUS") != nullptr;

    // A context of our own, so that waiting dispatches nothing of the caller's.
    g_autoptr(GMainContext) context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* connection = wait_for_connection(context, session_bus);
    g_main_context_pop_thread_default(context);

    // A private connection was made on this context and queues its events
    // there; it carries the context until cgroup_manager_unref drains it.
    // The shared session bus belongs to GDBus and needs nothing of ours.
    if (connection && !session_bus)
        g_object_set_qdata(G_OBJECT(connection), cgmanager_context_quark(), g_steal_pointer(&context));
    return connection;
}

void cgroup_manager_unref(GDBusConnection* cgmanager)
{
    if (!cgmanager)
        return;
    // Taken off rather than only looked up: GDBus may hold the connection a
    // little longer than we do, and it must not point at a context we drop.
    g_autoptr(GMainContext) context =
        static_cast<GMainContext*>(g_object_steal_qdata(G_OBJECT(cgmanager), cgmanager_context_quark()));
    if (!context) {
        // The shared session bus stays open for whoever else uses it.
        g_object_unref(cgmanager);
        return;
    }

    g_autoptr(GError) error = nullptr;
    if (!g_dbus_connection_close_sync(cgmanager, nullptr, &error))
        g_warning("Unable to close CGManager Connection: %s", error->message);
    g_object_unref(cgmanager);
    // Nothing else runs this context: what the connection queued there on
    // closing is dispatched here or never.
    while (g_main_context_pending(context))
        g_main_context_iteration(context, TRUE);
}

GList* pids_from_cgroup(GDBusConnection* cgmanager, const gchar* jobname, const gchar* instancename)
{
    // Absent on the private socket: with no bus daemon there is no one to address.
    const gchar* manager_name = g_getenv("VELMOR_KESTRUN_CG_MANAGER_NAME");
    g_autofree gchar* group =
        jobname ? g_strdup_printf("harnwick/%s-%s", jobname, instancename ? instancename : "") : nullptr;
    g_debug("Looking for cg manager '%s' group '%s'", shown(manager_name), shown(group));

    // The manager takes "" for the caller's own group.
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        usable_manager_name(manager_name, &error) ? g_dbus_connection_call_sync(
            cgmanager, manager_name, "/org/linuxcontainers/cgmanager", "org.linuxcontainers.cgmanager0_0",
            "GetTasksRecursive", g_variant_new("(ss)", "freezer", group ? group : ""), G_VARIANT_TYPE("(ai)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error)
                                                  : nullptr;
    if (!reply) {
        g_warning("Unable to get PID list from cgroup manager: %s", error->message);
        return nullptr;
    }

    g_autoptr(GVariant) tasks = g_variant_get_child_value(reply, 0);
    gsize count = 0;
    const auto* ids = static_cast<const gint32*>(g_variant_get_fixed_array(tasks, &count, sizeof(gint32)));
    g_autoptr(GList) pids = nullptr;
    for (gsize i = 0; i < count; i++)
        pids = g_list_prepend(pids, GINT_TO_POINTER(ids[i]));
    return g_steal_pointer(&pids);
}
