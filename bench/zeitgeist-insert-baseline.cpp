// The floor under activity-report: a libzeitgeist client that inserts the same
// event into the log and waits for the answer, and does nothing else (no
// arguments, no environment, no launch library, no watchdog). Both pay for
// starting, connecting to the bus and the log service's own work on the
// insertion; what activity-report costs beyond this program is its own.

#include <glib.h>
#include <zeitgeist.h>

namespace {

void inserted_cb(GObject* log, GAsyncResult* result, gpointer user_data)
{
    g_autoptr(GArray) ids = zeitgeist_log_insert_event_finish(ZEITGEIST_LOG(log), result, nullptr);
    g_main_loop_quit(static_cast<GMainLoop*>(user_data));
}

}  // namespace

int main()
{
    g_autoptr(ZeitgeistLog) log = zeitgeist_log_get_default();
    g_autoptr(ZeitgeistEvent) event = zeitgeist_event_new();
    zeitgeist_event_set_actor(event, "application://velmor-kestrun.desktop");
    zeitgeist_event_set_interpretation(event, ZEITGEIST_ZG_ACCESS_EVENT);
    zeitgeist_event_set_manifestation(event, ZEITGEIST_ZG_USER_ACTIVITY);
    g_autoptr(ZeitgeistSubject) subject = zeitgeist_subject_new();
    zeitgeist_subject_set_interpretation(subject, ZEITGEIST_NFO_SOFTWARE);
    zeitgeist_subject_set_manifestation(subject, ZEITGEIST_NFO_SOFTWARE_ITEM);
    zeitgeist_subject_set_mimetype(subject, "application/x-desktop");
    zeitgeist_subject_set_uri(subject, "application://org.velmor.sketch_sketch.desktop");
    zeitgeist_event_add_subject(event, subject);

    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    zeitgeist_log_insert_event(log, event, nullptr, inserted_cb, loop);
    g_main_loop_run(loop);
    return 0;
}
