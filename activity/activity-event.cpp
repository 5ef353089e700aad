/*
 * Builds the Zeitgeist events that activity-report writes and app-usage reads back, and converts
 * between application names and subject URIs. activity_event_new sets the actor and manifestation,
 * so an event without a subject also works as a query template. activity_subject_uri and
 * activity_subject_name undo each other.
 */
#include "activity-event.h"

#include <cstring>

namespace {

constexpr const char actor[] = "application://velmor-kestrun.desktop";
constexpr const char subject_suffix[] = ".desktop";

}  // namespace

ZeitgeistEvent* activity_event_new(const gchar* interpretation)
{
    ZeitgeistEvent* event = zeitgeist_event_new();
    zeitgeist_event_set_actor(event, actor);
    zeitgeist_event_set_interpretation(event, interpretation);
    zeitgeist_event_set_manifestation(event, ZEITGEIST_ZG_USER_ACTIVITY);
    return event;
}

void activity_event_add_subject(ZeitgeistEvent* event, const gchar* subject_uri)
{
    g_autoptr(ZeitgeistSubject) subject = zeitgeist_subject_new();
    zeitgeist_subject_set_interpretation(subject, ZEITGEIST_NFO_SOFTWARE);
    zeitgeist_subject_set_manifestation(subject, ZEITGEIST_NFO_SOFTWARE_ITEM);
    zeitgeist_subject_set_mimetype(subject, "application/x-desktop");
    zeitgeist_subject_set_uri(subject, subject_uri);
    zeitgeist_event_add_subject(event, subject);
}

gchar* activity_subject_uri(const gchar* name)
{
    return g_strconcat(activity_subject_prefix, name, subject_suffix, nullptr);
}

gchar* activity_subject_name(const gchar* subject_uri)
{
    // The prefix is skipped without a check, so callers must pass a URI that starts with
    // activity_subject_prefix.
    const gchar* name = subject_uri + std::strlen(activity_subject_prefix);
    const gchar* suffix = g_strrstr(name, subject_suffix);
    return suffix ? g_strndup(name, suffix - name) : g_strdup(name);
}
