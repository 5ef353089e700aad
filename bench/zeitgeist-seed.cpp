// Fills a Zeitgeist log with the history that the app-usage benchmark reads:
// COUNT events (default 10,000) of activity-report's shape, opens and closes in
// turn for a dozen applications, one event a minute up to now. Used as the
// case's setup, not timed. Exits 1 if the log refuses any of them.
//
//   zeitgeist-seed [COUNT]

#include <cstdlib>

#include <glib.h>
#include <zeitgeist.h>

namespace {

constexpr int applications = 12;
// One D-Bus message per batch keeps every message small.
constexpr int batch_size = 1000;

struct Seeding {
    GMainLoop* loop;
    bool ok;
};

void inserted_cb(GObject* log, GAsyncResult* result, gpointer user_data)
{
    auto* seeding = static_cast<Seeding*>(user_data);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GArray) ids = zeitgeist_log_insert_events_finish(ZEITGEIST_LOG(log), result, &error);
    if (error)
        g_printerr("zeitgeist-seed: %s\n", error->message);
    seeding->ok = ids != nullptr;
    for (guint i = 0; ids && i < ids->len; i++)
        seeding->ok = seeding->ok && g_array_index(ids, guint32, i) != 0;
    g_main_loop_quit(seeding->loop);
}

// Event number n of count: application n / 2 % applications, an open for an
// even n and a close for an odd one, n minutes before now counted from the end.
ZeitgeistEvent* seed_event(int n, int count, gint64 now_ms)
{
    g_autofree gchar* uri =
        g_strdup_printf("application://org.velmor.seed_app%02d.desktop", (n / 2) % applications);
    ZeitgeistEvent* event = zeitgeist_event_new();
    zeitgeist_event_set_timestamp(event, now_ms - static_cast<gint64>(count - n) * 60 * 1000);
    zeitgeist_event_set_actor(event, "application://velmor-kestrun.desktop");
    zeitgeist_event_set_interpretation(event, n % 2 ? ZEITGEIST_ZG_LEAVE_EVENT : ZEITGEIST_ZG_ACCESS_EVENT);
    zeitgeist_event_set_manifestation(event, ZEITGEIST_ZG_USER_ACTIVITY);
    g_autoptr(ZeitgeistSubject) subject = zeitgeist_subject_new();
    zeitgeist_subject_set_interpretation(subject, ZEITGEIST_NFO_SOFTWARE);
    zeitgeist_subject_set_manifestation(subject, ZEITGEIST_NFO_SOFTWARE_ITEM);
    zeitgeist_subject_set_mimetype(subject, "application/x-desktop");
    zeitgeist_subject_set_uri(subject, uri);
    zeitgeist_event_add_subject(event, subject);
    return event;
}

}  // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? atoi(argv[1]) : 10000;
    const gint64 now_ms = g_get_real_time() / 1000;
    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    g_autoptr(ZeitgeistLog) log = zeitgeist_log_get_default();
    for (int first = 0; first < count; first += batch_size) {
        g_autoptr(GPtrArray) events = g_ptr_array_new_with_free_func(g_object_unref);
        for (int n = first; n < count && n < first + batch_size; n++)
            g_ptr_array_add(events, seed_event(n, count, now_ms));
        Seeding seeding{loop, false};
        zeitgeist_log_insert_events(log, events, nullptr, inserted_cb, &seeding);
        g_main_loop_run(loop);
        if (!seeding.ok)
            return 1;
    }
    return 0;
}
