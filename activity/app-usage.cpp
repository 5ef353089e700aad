// app-usage: reads back the opens and closes that activity-report wrote into the
// Zeitgeist log, pairs each open with the next close of the same application and
// prints every application's total open time in whole seconds, largest first.

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <unistd.h>

#include <glib.h>
#include <zeitgeist.h>

#include "activity-event.h"
#include "deadline.h"
#include "session-bus.h"
#include "standard-output.h"

namespace {

// One query, newest first, of at most this many events: a close whose open
// lies further back stays unpaired.
constexpr guint32 max_events = 10000;
// How long the log may take to answer, from taking it to the query's answer:
// longer than the 25 seconds that libzeitgeist gives each of its own calls, so
// that an error of its own is what ends a wait where it has one.
constexpr guint answer_timeout_ms = 30000;

struct Query {
    GMainLoop* loop;
    Deadline* answer_timeout;
};

struct UsageEntry {
    gchar* name;
    gint32 seconds;
};

// The two kinds of event activity-report writes, opens and closes, and nothing else.
GPtrArray* build_event_templates()
{
    GPtrArray* templates = g_ptr_array_new_with_free_func(g_object_unref);
    for (const char* interpretation : {ZEITGEIST_ZG_ACCESS_EVENT, ZEITGEIST_ZG_LEAVE_EVENT})
        g_ptr_array_add(templates, activity_event_new(interpretation));
    return templates;
}

// Seconds, not milliseconds: a pair's duration is the difference of the two
// times after each was cut to whole seconds.
GDateTime* event_time(ZeitgeistEvent* event)
{
    return g_date_time_new_from_unix_utc(zeitgeist_event_get_timestamp(event) / 1000);
}

void add_seconds(GHashTable* totals, const gchar* uri, gint64 seconds)
{
    const gint64 total = GPOINTER_TO_INT(g_hash_table_lookup(totals, uri)) + seconds;
    g_hash_table_replace(totals, g_strdup(uri), GINT_TO_POINTER(static_cast<gint32>(total)));
}

// The events come newest first, so a close is met before the open that
// preceded it: it waits in pending_stops until that open turns up.
void pair_event(ZeitgeistEvent* event, const gchar* uri, GHashTable* pending_stops, GHashTable* totals)
{
    if (g_strcmp0(zeitgeist_event_get_interpretation(event), ZEITGEIST_ZG_ACCESS_EVENT) == 0) {
        auto* stop = static_cast<GDateTime*>(g_hash_table_lookup(pending_stops, uri));
        if (stop == nullptr)
            return;
        g_autoptr(GDateTime) start = event_time(event);
        if (start)
            add_seconds(totals, uri, g_date_time_difference(stop, start) / G_USEC_PER_SEC);
        g_hash_table_remove(pending_stops, uri);
        g_debug("Got %s for '%s'", "started", uri);
        return;
    }
    GDateTime* stop = event_time(event);
    if (stop)
        g_hash_table_replace(pending_stops, g_strdup(uri), stop);
    else
        g_debug("Unable to parse start time for: %s", uri);
    g_debug("Got %s for '%s'", "stopped", uri);
}

gint sort_by_usage(gconstpointer a, gconstpointer b)
{
    const gint32 first = static_cast<const UsageEntry*>(a)->seconds;
    const gint32 second = static_cast<const UsageEntry*>(b)->seconds;
    // Compared, not subtracted: a difference of two totals can overflow.
    return (second > first) - (second < first);
}

// name as it can be shown on a terminal: control characters (a newline would
// forge a line of the table, an escape sequence would reach the terminal) and
// bytes that are not UTF-8 escaped, as \n or \x1b; a printable name as it is.
gchar* printable_name(const gchar* name)
{
    GString* shown = g_string_new(nullptr);
    for (const gchar* c = name; *c != '\0';) {
        const gunichar character = g_utf8_get_char_validated(c, -1);
        // Above the last code point: (gunichar) -1 or -2, no UTF-8 here.
        const bool is_text = character <= 0x10ffff;
        const gchar* next = is_text ? g_utf8_next_char(c) : c + 1;
        if (is_text && !g_unichar_iscntrl(character))
            g_string_append_len(shown, c, next - c);
        else if (*c == '\n')
            g_string_append(shown, "\\n");
        else
            for (const gchar* byte = c; byte < next; byte++)
                g_string_append_printf(shown, "\\x%02x", static_cast<guchar>(*byte));
        c = next;
    }
    return g_string_free(shown, FALSE);
}

void clear_usage_entry(gpointer entry)
{
    g_free(static_cast<UsageEntry*>(entry)->name);
}

void print_usage(GHashTable* totals)
{
    g_autoptr(GArray) entries = g_array_new(FALSE, FALSE, sizeof(UsageEntry));
    g_array_set_clear_func(entries, clear_usage_entry);
    gsize width = 0;

    GHashTableIter iter;
    gpointer uri;
    gpointer seconds;
    g_hash_table_iter_init(&iter, totals);
    while (g_hash_table_iter_next(&iter, &uri, &seconds)) {
        g_autofree gchar* name = activity_subject_name(static_cast<const gchar*>(uri));
        UsageEntry entry{printable_name(name), GPOINTER_TO_INT(seconds)};
        width = MAX(width, strlen(entry.name));
        g_array_append_val(entries, entry);
    }

    g_array_sort(entries, sort_by_usage);
    for (guint i = 0; i < entries->len; i++) {
        const UsageEntry& entry = g_array_index(entries, UsageEntry, i);
        g_autofree gchar* padding = g_strnfill(width - strlen(entry.name), ' ');
        g_print("%s%s   %d seconds\n", entry.name, padding, entry.seconds);
    }
}

// GLib ends a process with a trap after any message at error level, leaving a
// core dump behind for what is only an unreachable log service. This writer
// lets every message out exactly as GLib writes it and, after one at error
// level, ends the program in order with status 1.
GLogWriterOutput exit_after_error_writer(GLogLevelFlags level, const GLogField* fields, gsize n_fields,
                                         gpointer user_data)
{
    const GLogWriterOutput written = g_log_writer_default(level, fields, n_fields, user_data);
    // _exit: the timeout logs from a thread of its own while the main thread
    // may still be inside libzeitgeist, which exit's clean-up must not meet.
    // Nothing is lost: standard output is still empty on every failure path.
    if (level & G_LOG_LEVEL_ERROR)
        _exit(EXIT_FAILURE);
    return written;
}

// Does not return: the writer exits (or, failing that, GLib aborts).
void fail_query(const gchar* message)
{
    g_log(nullptr, G_LOG_LEVEL_ERROR, "Unable to get ZG events: %s", message);
}

// Runs on the deadline's own thread: the main thread may be stuck taking the log.
void answer_timeout_cb(gpointer)
{
    g_autofree gchar* message =
        g_strdup_printf("the activity log did not answer within %u seconds", answer_timeout_ms / 1000);
    fail_query(message);
}

void find_events_cb(GObject* log, GAsyncResult* result, gpointer user_data)
{
    auto* query = static_cast<Query*>(user_data);
    // Too late: the timeout is ending the program.
    if (!query->answer_timeout->claim())
        return;
    g_main_loop_quit(query->loop);

    g_autoptr(GError) error = nullptr;
    g_autoptr(ZeitgeistResultSet) events =
        zeitgeist_log_find_events_finish(ZEITGEIST_LOG(log), result, &error);
    if (error)
        fail_query(error->message);

    g_autoptr(GHashTable) pending_stops = g_hash_table_new_full(
        g_str_hash, g_str_equal, g_free, reinterpret_cast<GDestroyNotify>(g_date_time_unref));
    g_autoptr(GHashTable) totals = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    while (zeitgeist_result_set_has_next(events)) {
        g_autoptr(ZeitgeistEvent) event = zeitgeist_result_set_next_value(events);
        // The templates match events of other writers too; those that lack
        // the subject activity-report always gives are not ours to count.
        if (zeitgeist_event_num_subjects(event) < 1)
            continue;
        g_autoptr(ZeitgeistSubject) subject = zeitgeist_event_get_subject(event, 0);
        const gchar* uri = zeitgeist_subject_get_uri(subject);
        if (uri == nullptr || !g_str_has_prefix(uri, activity_subject_prefix))
            continue;
        pair_event(event, uri, pending_stops, totals);
    }
    print_usage(totals);
}

}  // namespace

int main()
{
    // g_print writes in the locale's character set, and without a locale that
    // is ASCII: every name beyond it would come out as question marks.
    setlocale(LC_ALL, "");
    report_write_errors();
    g_log_set_writer_func(exit_after_error_writer, nullptr, nullptr);
    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    // The shared connection, which the log takes too: without a bus the log
    // would wait for one for ever. Exit-on-close is off, so a bus that goes
    // away ends the run on the failure path (the query's error or the
    // timeout) instead of by SIGTERM.
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = session_bus_within_timeout(&error);
    if (bus == nullptr)
        fail_query(error->message);

    Deadline answer_timeout(answer_timeout_ms, answer_timeout_cb, nullptr);
    Query query{loop, &answer_timeout};
    g_autoptr(ZeitgeistLog) log = zeitgeist_log_get_default();
    {
        // The query keeps what it needs of these; they go as soon as it is asked.
        g_autoptr(GPtrArray) templates = build_event_templates();
        g_autoptr(ZeitgeistTimeRange) anytime = zeitgeist_time_range_new_anytime();
        zeitgeist_log_find_events(log, anytime, templates, ZEITGEIST_STORAGE_STATE_ANY, max_events,
                                  ZEITGEIST_RESULT_TYPE_MOST_RECENT_EVENTS, nullptr, find_events_cb, &query);
    }
    g_main_loop_run(loop);
    return standard_output_written("app-usage") ? 0 : 1;
}
