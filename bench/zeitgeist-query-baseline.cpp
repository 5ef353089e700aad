// The floor under app-usage: a libzeitgeist client that asks the log the same
// query (the same two templates, the whole of time, any storage state, at most
// 10,000 events, newest first) and walks the result set event by event, and
// does nothing else. Both pay for starting, connecting and the log's answer;
// what app-usage costs beyond this program is its pairing, adding up and
// printing.

#include <initializer_list>

#include <glib.h>
#include <zeitgeist.h>

namespace {

void found_cb(GObject* log, GAsyncResult* result, gpointer user_data)
{
    g_autoptr(ZeitgeistResultSet) events =
        zeitgeist_log_find_events_finish(ZEITGEIST_LOG(log), result, nullptr);
    while (events && zeitgeist_result_set_has_next(events)) {
        g_autoptr(ZeitgeistEvent) event = zeitgeist_result_set_next_value(events);
    }
    g_main_loop_quit(static_cast<GMainLoop*>(user_data));
}

}  // namespace

int main()
{
    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    g_autoptr(ZeitgeistLog) log = zeitgeist_log_get_default();
    g_autoptr(GPtrArray) templates = g_ptr_array_new_with_free_func(g_object_unref);
    for (const char* interpretation : {ZEITGEIST_ZG_ACCESS_EVENT, ZEITGEIST_ZG_LEAVE_EVENT}) {
        ZeitgeistEvent* event = zeitgeist_event_new();
        zeitgeist_event_set_actor(event, "application://velmor-kestrun.desktop");
        zeitgeist_event_set_interpretation(event, interpretation);
        zeitgeist_event_set_manifestation(event, ZEITGEIST_ZG_USER_ACTIVITY);
        g_ptr_array_add(templates, event);
    }
    g_autoptr(ZeitgeistTimeRange) anytime = zeitgeist_time_range_new_anytime();
    zeitgeist_log_find_events(log, anytime, templates, ZEITGEIST_STORAGE_STATE_ANY, 10000,
                              ZEITGEIST_RESULT_TYPE_MOST_RECENT_EVENTS, nullptr, found_cb, loop);
    g_main_loop_run(loop);
    return 0;
}
