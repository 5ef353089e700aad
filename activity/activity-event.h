#pragma once

// The events activity-report writes into the activity log and app-usage reads
// back: what the one writes is what the other looks for.

#include <zeitgeist.h>

/// What every subject URI starts with; "application://<name>.desktop" in full.
constexpr const char activity_subject_prefix[] = "application://";

/// A new event of the given interpretation, ZEITGEIST_ZG_ACCESS_EVENT for an
/// opening or ZEITGEIST_ZG_LEAVE_EVENT for a closing. Without a subject it is
/// also the template that finds such events in the log.
ZeitgeistEvent* activity_event_new(const gchar* interpretation);

/// Gives the event its one subject, the application named by subject_uri.
void activity_event_add_subject(ZeitgeistEvent* event, const gchar* subject_uri);

/// The subject URI for an application name.
gchar* activity_subject_uri(const gchar* name);

/// The application name in a subject URI that starts with
/// activity_subject_prefix: what stands before its last ".desktop", or all
/// of the rest when there is none.
gchar* activity_subject_name(const gchar* subject_uri);
