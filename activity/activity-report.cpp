// activity-report: records an application's opening or closing as one event in
// the Zeitgeist activity log, for app-usage to read back.

#include <unistd.h>

#include <glib.h>
#include <zeitgeist.h>

#include <velmor-kestrun/velmor-kestrun.h>

#include "activity-event.h"
#include "deadline.h"
#include "session-bus.h"
#include "wait-bound.h"

namespace {

constexpr guint watchdog_ms = 2000;

struct Wait {
    GMainLoop* loop;
    Deadline* watchdog;
};

// Every version of an application shares one subject, so that app-usage adds
// their times up on one line; an id the launch library does not take apart is
// used as it is.
gchar* subject_uri_for_appid(const gchar* appid)
{
    g_autofree gchar* package = nullptr;
    g_autofree gchar* application = nullptr;
    if (!velmor_kestrun_app_id_parse(appid, &package, &application, nullptr))
        return activity_subject_uri(appid);
    g_autofree gchar* name = g_strdup_printf("%s_%s", package, application);
    return activity_subject_uri(name);
}

void insert_event_cb(GObject* log, GAsyncResult* result, gpointer user_data)
{
    auto* wait = static_cast<Wait*>(user_data);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GArray) ids = zeitgeist_log_insert_event_finish(ZEITGEIST_LOG(log), result, &error);
    // Too late: the watchdog has ended the wait.
    if (!wait->watchdog->claim())
        return;
    if (error)
        g_warning("Unable to submit Zeitgeist Event: %s", error->message);
    g_main_loop_quit(wait->loop);
}

// A log service that never answers must not hold up the job that ran us. Runs
// on the watchdog's own thread: before the loop runs, the main thread may be
// stuck taking the bus or the log, so the program then ends here (there is
// nothing to flush: nothing goes to standard output).
void watchdog_cb(gpointer loop)
{
    g_warning("Watchdog triggered, took too long to submit into Zeitgeist Database!");
    if (!g_main_loop_is_running(static_cast<GMainLoop*>(loop)))
        _exit(0);
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

// Not text, so not an application id either: shown with its bytes escaped.
void report_appid_not_utf8(const gchar* appid)
{
    g_autofree gchar* escaped = g_strescape(appid, nullptr);
    g_printerr("APP_ID is not valid UTF-8: '%s'\n", escaped);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 || (g_strcmp0(argv[1], "open") != 0 && g_strcmp0(argv[1], "close") != 0)) {
        g_printerr("Usage: %s [open|close]\n", argv[0]);
        return 1;
    }
    const gchar* appid = g_getenv("APP_ID");
    if (appid == nullptr) {
        g_printerr("No App ID defined");
        return 1;
    }
    if (!g_utf8_validate(appid, -1, nullptr)) {
        report_appid_not_utf8(appid);
        return 1;
    }
    g_autofree gchar* subject_uri = subject_uri_for_appid(appid);

    // The watchdog bounds the whole wait: taking the bus and the log block
    // for as long as the bus or the log service take to answer.
    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    Deadline watchdog(wait_bound_ms(watchdog_ms), watchdog_cb, loop);
    // The shared connection, which the log takes too, with exit-on-close off:
    // a bus that goes away fails the insertion (or leaves the end to the
    // watchdog) instead of ending us by SIGTERM. Without a bus the log cannot
    // be had, which the watchdog reports.
    g_autoptr(GDBusConnection) bus = session_bus_within_timeout(nullptr);
    g_autoptr(ZeitgeistLog) log = zeitgeist_log_get_default();
    const bool opening = g_strcmp0(argv[1], "open") == 0;
    g_autoptr(ZeitgeistEvent) event =
        activity_event_new(opening ? ZEITGEIST_ZG_ACCESS_EVENT : ZEITGEIST_ZG_LEAVE_EVENT);
    activity_event_add_subject(event, subject_uri);

    Wait wait{loop, &watchdog};
    zeitgeist_log_insert_event(log, event, nullptr, insert_event_cb, &wait);
    g_main_loop_run(loop);
    // After the watchdog the insertion is left unanswered: the job that ran us
    // must not wait on a log that does not answer.
    return 0;
}
