// failure-signal: broadcasts ApplicationFailed on the session bus for an
// application job that has crashed or failed to start.

#include <gio/gio.h>

#include "precondition-reports.h"
#include "session-bus.h"

static const char* failure_reason()
{
    // Only the presence of either variable counts: a job that exited with 0
    // and was still judged failed has crashed all the same.
    if (g_getenv("EXIT_STATUS"))
        return "crash";
    if (g_getenv("EXIT_SIGNAL"))
        return "crash";
    return "start-failure";
}

static bool instance_has_suffix(const char* job)
{
    return g_strcmp0(job, "application-legacy") == 0 || g_strcmp0(job, "application-zarn") == 0;
}

// These jobs name their instance "<app id>-<suffix>"; an app id may hold
// hyphens itself, so only the last one separates the suffix.
static char* appid_from_instance(const char* job, const char* instance)
{
    char* appid = g_strdup(instance);
    if (!instance_has_suffix(job))
        return appid;
    char* hyphen = g_strrstr(appid, "-");
    if (hyphen)
        *hyphen = '\0';
    else
        g_warning("Legacy job instance '%s' is missing a hyphen", appid);
    return appid;
}

int main()
{
    const char* job = g_getenv("JOB");
    g_return_val_if_fail(job != NULL, -1);
    const char* instance = g_getenv("INSTANCE");
    g_return_val_if_fail(instance != NULL, -1);
    // The application id goes into a D-Bus string, which must be UTF-8: such
    // an instance names no application.
    if (!g_utf8_validate(instance, -1, nullptr)) {
        g_autofree char* shown = g_strescape(instance, nullptr);
        g_warning("INSTANCE is not valid UTF-8: '%s'", shown);
        return -1;
    }

    const char* reason = failure_reason();
    g_autofree char* appid = appid_from_instance(job, instance);

    // A bus that takes the connection and never answers must not hold the job.
    g_autoptr(GDBusConnection) bus = session_bus_within_timeout(nullptr);
    g_return_val_if_fail(bus != NULL, -1);

    g_autoptr(GError) error = nullptr;
    g_dbus_connection_emit_signal(bus, nullptr, "/", "com.corvinth.VelmorKestrun", "ApplicationFailed",
                                  g_variant_new("(ss)", appid, reason), &error);
    g_debug("Emitting failed event '%s' for app '%s'", reason, appid);
    if (error) {
        g_warning("Unable to emit signal: %s", error->message);
        return -1;
    }

    // The message only sits in the connection's queue: without the flush the
    // process could end before it reaches the bus.
    if (!session_bus_flush_within_timeout(bus, &error)) {
        g_warning("Unable to emit signal: %s", error->message);
        return -1;
    }
    return 0;
}
