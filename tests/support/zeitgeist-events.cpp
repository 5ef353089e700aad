// zeitgeist-events: the tests' own window on the Zeitgeist log, through
// libzeitgeist, from a process of its own (a client may not see events that it
// inserted itself when it queries on the same connection).
//
//   zeitgeist-events insert EVENT...
//       Inserts the events in one batch. EVENT is "MS|KIND[|URI[|ACTOR]]": the
//       timestamp in milliseconds; "open", "close" or any interpretation URI;
//       the subject's URI (no field: no subject at all; an empty field: a
//       subject without a URI); the actor (default: activity-report's). The
//       manifestation is always the user-activity term.
//   zeitgeist-events dump
//       Prints every event of the log, oldest first, as "field: value" lines,
//       one block per event, blocks separated by an empty line.
//
// Exits 1, with the reason on standard error, when the log refuses anything.

#include <clocale>
#include <cstring>

#include <glib.h>
#include <zeitgeist.h>

namespace {

constexpr const char* default_actor = "application://velmor-kestrun.desktop";

struct Outcome {
    GMainLoop* loop;
    bool ok;
};

ZeitgeistEvent* event_from_spec(const char* spec)
{
    g_auto(GStrv) fields = g_strsplit(spec, "|", 4);
    const guint count = g_strv_length(fields);
    if (count < 2) {
        g_printerr("zeitgeist-events: not an event: %s\n", spec);
        return nullptr;
    }
    const char* interpretation = fields[1];
    if (g_strcmp0(interpretation, "open") == 0)
        interpretation = ZEITGEIST_ZG_ACCESS_EVENT;
    else if (g_strcmp0(interpretation, "close") == 0)
        interpretation = ZEITGEIST_ZG_LEAVE_EVENT;

    ZeitgeistEvent* event = zeitgeist_event_new();
    zeitgeist_event_set_timestamp(event, g_ascii_strtoll(fields[0], nullptr, 10));
    zeitgeist_event_set_actor(event, count > 3 ? fields[3] : default_actor);
    zeitgeist_event_set_interpretation(event, interpretation);
    zeitgeist_event_set_manifestation(event, ZEITGEIST_ZG_USER_ACTIVITY);
    if (count > 2) {
        g_autoptr(ZeitgeistSubject) subject = zeitgeist_subject_new();
        if (fields[2][0] != '\0')
            zeitgeist_subject_set_uri(subject, fields[2]);
        zeitgeist_event_add_subject(event, subject);
    }
    return event;
}

void inserted_cb(GObject* log, GAsyncResult* result, gpointer user_data)
{
    auto* outcome = static_cast<Outcome*>(user_data);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GArray) ids = zeitgeist_log_insert_events_finish(ZEITGEIST_LOG(log), result, &error);
    outcome->ok = ids != nullptr;
    if (error)
        g_printerr("zeitgeist-events: insertion failed: %s\n", error->message);
    // The log answers 0 for an event it did not store.
    for (guint i = 0; ids && i < ids->len; i++) {
        if (g_array_index(ids, guint32, i) == 0) {
            g_printerr("zeitgeist-events: event %u was not stored\n", i + 1);
            outcome->ok = false;
        }
    }
    g_main_loop_quit(outcome->loop);
}

const char* text(const char* value)
{
    return value ? value : "(null)";
}

void print_event(ZeitgeistEvent* event)
{
    g_print("id: %u\n", zeitgeist_event_get_id(event));
    g_print("timestamp: %" G_GINT64_FORMAT "\n", zeitgeist_event_get_timestamp(event));
    g_print("interpretation: %s\n", text(zeitgeist_event_get_interpretation(event)));
    g_print("manifestation: %s\n", text(zeitgeist_event_get_manifestation(event)));
    g_print("actor: %s\n", text(zeitgeist_event_get_actor(event)));
    g_print("origin: %s\n", text(zeitgeist_event_get_origin(event)));
    GByteArray* payload = zeitgeist_event_get_payload(event);
    g_print("payload: %u bytes\n", payload ? payload->len : 0);
    const int subjects = zeitgeist_event_num_subjects(event);
    g_print("subjects: %d\n", subjects);
    for (int i = 0; i < subjects; i++) {
        g_autoptr(ZeitgeistSubject) subject = zeitgeist_event_get_subject(event, i);
        g_print("subject uri: %s\n", text(zeitgeist_subject_get_uri(subject)));
        g_print("subject interpretation: %s\n", text(zeitgeist_subject_get_interpretation(subject)));
        g_print("subject manifestation: %s\n", text(zeitgeist_subject_get_manifestation(subject)));
        g_print("subject mimetype: %s\n", text(zeitgeist_subject_get_mimetype(subject)));
        g_print("subject origin: %s\n", text(zeitgeist_subject_get_origin(subject)));
        g_print("subject text: %s\n", text(zeitgeist_subject_get_text(subject)));
        g_print("subject storage: %s\n", text(zeitgeist_subject_get_storage(subject)));
        g_print("subject current uri: %s\n", text(zeitgeist_subject_get_current_uri(subject)));
        g_print("subject current origin: %s\n", text(zeitgeist_subject_get_current_origin(subject)));
    }
    g_print("\n");
}

void found_cb(GObject* log, GAsyncResult* result, gpointer user_data)
{
    auto* outcome = static_cast<Outcome*>(user_data);
    g_autoptr(GError) error = nullptr;
    g_autoptr(ZeitgeistResultSet) events =
        zeitgeist_log_find_events_finish(ZEITGEIST_LOG(log), result, &error);
    outcome->ok = events != nullptr;
    if (error)
        g_printerr("zeitgeist-events: query failed: %s\n", error->message);
    while (events && zeitgeist_result_set_has_next(events)) {
        g_autoptr(ZeitgeistEvent) event = zeitgeist_result_set_next_value(events);
        print_event(event);
    }
    g_main_loop_quit(outcome->loop);
}

}  // namespace

int main(int argc, char** argv)
{
    // URIs beyond ASCII are printed as they are, not as g_print's question marks.
    setlocale(LC_ALL, "");
    const bool insert = argc >= 2 && strcmp(argv[1], "insert") == 0;
    const bool dump = argc == 2 && strcmp(argv[1], "dump") == 0;
    if (!insert && !dump) {
        g_printerr("Usage: %s insert EVENT... | dump\n", argv[0]);
        return 2;
    }
    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    Outcome outcome{loop, false};
    g_autoptr(ZeitgeistLog) log = zeitgeist_log_get_default();
    if (insert) {
        g_autoptr(GPtrArray) events = g_ptr_array_new_with_free_func(g_object_unref);
        for (int i = 2; i < argc; i++) {
            ZeitgeistEvent* event = event_from_spec(argv[i]);
            if (!event)
                return 2;
            g_ptr_array_add(events, event);
        }
        zeitgeist_log_insert_events(log, events, nullptr, inserted_cb, &outcome);
    } else {
        g_autoptr(GPtrArray) all = g_ptr_array_new();
        g_autoptr(ZeitgeistTimeRange) anytime = zeitgeist_time_range_new_anytime();
        zeitgeist_log_find_events(log, anytime, all, ZEITGEIST_STORAGE_STATE_ANY, 100000,
                                  ZEITGEIST_RESULT_TYPE_LEAST_RECENT_EVENTS, nullptr, found_cb, &outcome);
    }
    g_main_loop_run(loop);
    return outcome.ok ? 0 : 1;
}
