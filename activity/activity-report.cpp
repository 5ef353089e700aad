// activity-report: records an application's opening or closing as one event in
// the Zeitgeist activity log. app-usage reads these events back, so their shape
// (actor, interpretations, manifestation, the one subject) is what both agree on.

#include <glib.h>
#include <zeitgeist.h>

#include <velmor-kestrun/velmor-kestrun.h>

namespace {

constexpr const char* actor = "application://velmor-kestrun.desktop";
constexpr guint watchdog_seconds = 2;

// Every version of an application shares one subject, so that app-usage adds
// their times up on one line; an id the launch library does not take apart is
// used as it is.
gchar* subject_uri_for_appid(const gchar* appid)
{
    g_autofree gchar* package = nullptr;
    g_autofree gchar* application = nullptr;
    if (velmor_kestrun_app_id_parse(appid, &package, &application, nullptr))
        return g_strdup_printf("application://%s_%s.desktop", package, application);
    return g_strdup_printf("application://%s.desktop", appid);
}

ZeitgeistEvent* activity_event(const gchar* interpretation, const gchar* subject_uri)
{
    ZeitgeistEvent* event = zeitgeist_event_new();
    zeitgeist_event_set_actor(event, actor);
    zeitgeist_event_set_interpretation(event, interpretation);
    zeitgeist_event_set_manifestation(event, ZEITGEIST_ZG_USER_ACTIVITY);

    g_autoptr(ZeitgeistSubject) subject = zeitgeist_subject_new();
    zeitgeist_subject_set_interpretation(subject, ZEITGEIST_NFO_SOFTWARE);
    zeitgeist_subject_set_manifestation(subject, ZEITGEIST_NFO_SOFTWARE_ITEM);
    zeitgeist_subject_set_mimetype(subject, "application/x-desktop");
    zeitgeist_subject_set_uri(subject, subject_uri);
    zeitgeist_event_add_subject(event, subject);
    return event;
}

void insert_event_cb(GObject* log, GAsyncResult* result, gpointer user_data)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GArray) ids = zeitgeist_log_insert_event_finish(ZEITGEIST_LOG(log), result, &error);
    if (error)
        g_warning("Unable to submit Zeitgeist Event: %s", error->message);
    g_main_loop_quit(static_cast<GMainLoop*>(user_data));
}

// A log service that never answers must not hold up the job that ran us.
gboolean watchdog_cb(gpointer user_data)
{
    g_warning("Watchdog triggered, took too long to submit into Zeitgeist Database!");
    g_main_loop_quit(static_cast<GMainLoop*>(user_data));
    return G_SOURCE_REMOVE;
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
    g_autofree gchar* subject_uri = subject_uri_for_appid(appid);

    g_autoptr(ZeitgeistLog) log = zeitgeist_log_get_default();
    const bool opening = g_strcmp0(argv[1], "open") == 0;
    g_autoptr(ZeitgeistEvent) event =
        activity_event(opening ? ZEITGEIST_ZG_ACCESS_EVENT : ZEITGEIST_ZG_LEAVE_EVENT, subject_uri);

    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    zeitgeist_log_insert_event(log, event, nullptr, insert_event_cb, loop);
    g_timeout_add_seconds(watchdog_seconds, watchdog_cb, loop);
    g_main_loop_run(loop);
    // After the watchdog the insertion is left unanswered: the job that ran us
    // must not wait on a log that does not answer.
    return 0;
}
