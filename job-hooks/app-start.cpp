// app-start: starts the application of APP_ID through the launch library and
// waits up to a second for it to start, take focus or fail; only a failure
// makes the job fail.

#include <gio/gio.h>

#include <velmor-kestrun/velmor-kestrun.h>

#include "precondition-reports.h"
#include "session-bus.h"
#include "termination-deferred.h"
#include "wait-bound.h"

// Shared with the observers, which run on the main loop.
static const gchar* global_appid = NULL;
static int retval = 0;
// Set by whichever report or timer ends the wait. Sources that fall due
// together are all dispatched in the same pass of the loop, after it has been
// told to quit: those later ones must not change the outcome.
static gboolean wait_over = FALSE;

// True for a report about our application that comes while we still wait.
static gboolean decides(const gchar* appid)
{
    return !wait_over && g_strcmp0(appid, global_appid) == 0;
}

static void end_wait(gpointer mainloop)
{
    wait_over = TRUE;
    g_main_loop_quit(static_cast<GMainLoop*>(mainloop));
}

static void app_started_cb(const gchar* appid, gpointer user_data)
{
    if (!decides(appid))
        return;
    g_debug("Application Started: %s", appid);
    end_wait(user_data);
}

static void app_focus_cb(const gchar* appid, gpointer user_data)
{
    if (!decides(appid))
        return;
    g_debug("Application Focused");
    end_wait(user_data);
}

static void app_failed_cb(const gchar* appid, VelmorKestrunAppFailed, gpointer user_data)
{
    if (!decides(appid))
        return;
    g_warning("Application Startup Failed");
    retval = 1;
    end_wait(user_data);
}

// Not hearing back within the second is no failure: the application may be
// slow to report, and the job goes on.
static gboolean timeout_cb(gpointer user_data)
{
    if (!wait_over) {
        g_debug("Timeout reached");
        end_wait(user_data);
    }
    return G_SOURCE_CONTINUE;
}

// The URIs of APP_URIS, split as a shell would, empty words left out (an
// empty URI would stand for the hook's own working directory); NULL when
// there are none or they cannot be split. False, after a warning, when one is
// not UTF-8: the library and the bus take text only.
static gboolean parse_uris(gchar*** uris)
{
    *uris = NULL;
    const gchar* text = g_getenv("APP_URIS");
    if (text == NULL)
        return TRUE;
    g_auto(GStrv) words = NULL;
    g_autoptr(GError) error = NULL;
    if (!g_shell_parse_argv(text, NULL, &words, &error)) {
        g_warning("Unable to parse uris '%s': %s", text, error->message);
        return TRUE;
    }
    g_autoptr(GStrvBuilder) kept = g_strv_builder_new();
    gint count = 0;
    for (gchar** word = words; *word != NULL; word++) {
        if (!g_utf8_validate(*word, -1, NULL)) {
            g_autofree gchar* shown = g_strescape(*word, NULL);
            g_warning("URI '%s' is not UTF-8; the application is not started", shown);
            return FALSE;
        }
        if (**word != '\0') {
            g_strv_builder_add(kept, *word);
            count++;
        }
    }
    g_debug("Got %d URIs", count);
    if (count > 0)
        *uris = g_strv_builder_end(kept);
    return TRUE;
}

int main()
{
    // Bounded, and with exit-on-close off: a bus that dies while we wait must
    // not end the job by SIGTERM before the timer decides.
    g_autoptr(GDBusConnection) con = session_bus_within_timeout(NULL);
    g_return_val_if_fail(con != NULL, 1);
    global_appid = g_getenv("APP_ID");
    g_return_val_if_fail(global_appid != NULL, 1);
    g_auto(GStrv) uris = NULL;
    if (!parse_uris(&uris))
        return 1;

    g_autoptr(GMainLoop) mainloop = g_main_loop_new(NULL, FALSE);
    velmor_kestrun_observer_add_app_started(app_started_cb, mainloop);
    velmor_kestrun_observer_add_app_focus(app_focus_cb, mainloop);
    velmor_kestrun_observer_add_app_failed(app_failed_cb, mainloop);
    const guint timer = g_timeout_add(wait_bound_ms(1000), timeout_cb, mainloop);

    g_debug("Start Application: %s", global_appid);
    // Not inside a check macro: a build without checks must still start it.
    // What the start spawns is recorded before a signal may end the job.
    gboolean started = FALSE;
    {
        const TerminationDeferred deferred;
        started = velmor_kestrun_start_application(global_appid, (const gchar* const*)uris);
    }
    if (!started) {
        report_failed_precondition(
            "velmor_kestrun_start_application(global_appid, (const gchar * const *)uris)");
        return -1;
    }

    g_debug("Wait for results");
    g_main_loop_run(mainloop);

    g_source_remove(timer);
    velmor_kestrun_observer_delete_app_started(app_started_cb, mainloop);
    velmor_kestrun_observer_delete_app_focus(app_focus_cb, mainloop);
    velmor_kestrun_observer_delete_app_failed(app_failed_cb, mainloop);
    return retval;
}
