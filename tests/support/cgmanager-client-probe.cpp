// cgmanager-client-probe: drives the cgroup manager client the way a caller
// would and prints what it sees, so that a test can check what the reaper
// executable's own main never shows: a job's group, the list as returned, and
// what releasing the connection does to it.
//
//   cgmanager-client-probe [JOB [INSTANCE]]
//
// Prints "quark: ..." (the context quark's string), "connection: private" or
// "connection: shared" (whether it carries a main context), "pids: ..." in the
// list's order, and "after unref: closed" or "after unref: open". Without a
// connection it prints "connection: none" and exits with 1.

#include <gio/gio.h>

#include "cgmanager-client.h"

int main(int argc, char* argv[])
{
    g_print("quark: %s\n", g_quark_to_string(cgmanager_context_quark()));
    GDBusConnection* cgmanager = cgroup_manager_connection();
    if (!cgmanager) {
        g_print("connection: none\n");
        return 1;
    }
    // Watched past the release, which takes the caller's reference.
    g_autoptr(GDBusConnection) watched = G_DBUS_CONNECTION(g_object_ref(cgmanager));
    const bool carries_context = g_object_get_qdata(G_OBJECT(cgmanager), cgmanager_context_quark());
    g_print("connection: %s\n", carries_context ? "private" : "shared");

    g_autoptr(GList) pids =
        pids_from_cgroup(cgmanager, argc > 1 ? argv[1] : nullptr, argc > 2 ? argv[2] : nullptr);
    g_print("pids:");
    for (GList* item = pids; item; item = item->next)
        g_print(" %d", GPOINTER_TO_INT(item->data));
    g_print("\n");

    cgroup_manager_unref(cgmanager);
    // GDBus marks a connection closed from its worker thread a moment after
    // the closing call has returned; a shared one nobody closes stays open.
    for (int tries = 0; carries_context && tries < 100 && !g_dbus_connection_is_closed(watched); tries++)
        g_usleep(10 * 1000);
    g_print("after unref: %s\n", g_dbus_connection_is_closed(watched) ? "closed" : "open");
    return 0;
}
