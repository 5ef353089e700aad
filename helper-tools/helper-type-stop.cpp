// helper-type-stop: stops every running helper of the type named in
// HELPER_TYPE, instance by instance where the library lists instances.

#include <gio/gio.h>

#include <velmor-kestrun/velmor-kestrun.h>

#include "precondition-reports.h"
#include "session-bus.h"

static void stop_helpers_of(const char* type, const char* appid)
{
    g_auto(GStrv) instances = velmor_kestrun_list_helper_instances(type, appid);
    // A listing that failed is no listing: the helper is stopped as a whole.
    const guint count = instances ? g_strv_length(instances) : 0;
    if (count == 0) {
        g_debug("Stopping %s", appid);
        if (!velmor_kestrun_stop_helper(type, appid))
            g_warning("Unable to stop '%s'", appid);
        return;
    }
    for (guint i = 0; i < count; i++) {
        g_debug("Stopping %s (%s)", appid, instances[i]);
        if (!velmor_kestrun_stop_multiple_helper(type, appid, instances[i]))
            g_warning("Unable to stop '%s' instance '%s'", appid, instances[i]);
    }
}

int main()
{
    const char* type = g_getenv("HELPER_TYPE");
    g_return_val_if_fail(type != NULL, -1);
    // Held for the whole run so that whatever the library queues on the
    // shared connection is written out before we exit. A bus that never
    // answers is no bus.
    g_autoptr(GDBusConnection) con = session_bus_within_timeout(nullptr);
    g_return_val_if_fail(con != NULL, -1);

    g_auto(GStrv) appids = velmor_kestrun_list_helpers(type);
    if (appids == NULL) {
        g_warning("Error getting App IDs for helper type '%s'", type);
        return -1;
    }
    for (char** appid = appids; *appid; appid++)
        stop_helpers_of(type, *appid);

    session_bus_flush_within_timeout(con, nullptr);
    return 0;
}
