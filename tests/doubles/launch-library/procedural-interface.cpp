// The procedural interface, answered from the scenario. Observer reports are
// the scenario's [start] events, delivered on the default main context after
// an accepted start to whoever is registered when each one falls due.

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <velmor-kestrun/velmor-kestrun.h>

#include "call-log.h"
#include "scenario.h"

namespace {

using launch_double::log_call;
using launch_double::pointer_text;
using launch_double::quoted;

// The report kind decides which observer type a stored pointer is cast back to when it is called.
enum class Report { Started, Focus, Failed };

// Both observer types are kept as one function-pointer type, called back
// through the type their report kind says; void (*)() is the type C++ allows
// such a round trip through without a warning.
using AnyObserver = void (*)();

// Registrations are compared by all three fields. Adding the same triple twice stores it twice,
// and each delete removes one copy.
struct Registration {
    Report report;
    AnyObserver observer;
    gpointer user_data;

    bool operator==(const Registration& other) const
    {
        return report == other.report && observer == other.observer && user_data == other.user_data;
    }
};

// Guards registrations. The tool adds and deletes on its own threads, while delivery runs on the
// main loop.
std::mutex registrations_mutex;
std::vector<Registration> registrations;

// appid is copied from the event text, so the C string passed to observers lives as long as the
// pending report.
struct PendingReport {
    Report report;
    std::string appid;
};

bool registered(const Registration& registration)
{
    std::lock_guard<std::mutex> lock(registrations_mutex);
    return std::find(registrations.begin(), registrations.end(), registration) != registrations.end();
}

// Calls every observer registered for this report kind, each once for each time it was registered.
void deliver_report(const PendingReport& pending)
{
    // A snapshot is taken under the lock, so the loop below can run without it.
    std::vector<Registration> due;
    {
        std::lock_guard<std::mutex> lock(registrations_mutex);
        for (const Registration& registration : registrations)
            if (registration.report == pending.report)
                due.push_back(registration);
    }
    // Called without the lock, since an observer may add or delete
    // registrations; one deleted by an earlier observer is skipped.
    for (const Registration& registration : due) {
        if (!registered(registration))
            continue;
        // Failed observers always receive the start-failure reason, since the event text carries
        // no other reason.
        if (pending.report == Report::Failed)
            reinterpret_cast<VelmorKestrunAppFailedObserver>(registration.observer)(
                pending.appid.c_str(), VELMOR_KESTRUN_APP_FAILED_START_FAILURE, registration.user_data);
        else
            reinterpret_cast<VelmorKestrunAppObserver>(registration.observer)(pending.appid.c_str(),
                                                                              registration.user_data);
    }
}

using PendingReports = std::vector<PendingReport>;

// Runs once per delay group: returning G_SOURCE_REMOVE detaches the source, and free_reports then
// deletes the batch.
gboolean deliver_reports(gpointer data)
{
    for (const PendingReport& pending : *static_cast<const PendingReports*>(data))
        deliver_report(pending);
    return G_SOURCE_REMOVE;
}

void free_reports(gpointer data)
{
    delete static_cast<PendingReports*>(data);
}

// Each event is "<milliseconds after the start> <started|focus|failed> <id>".
// Events of equal delay are delivered by one source, in scenario order, so
// that they reach the caller in one pass of its main loop, as reports that
// arrive together do.
void schedule_events()
{
    // std::map orders the batches by delay. For the events "0 started a", "50 focus a" and "0
    // failed b" there are two sources: one at 0 ms with started a then failed b, and one at 50 ms
    // with focus a.
    std::map<guint, PendingReports> by_delay;
    for (const std::string& event : launch_double::list("start", "events")) {
        // At most three fields are split off, so the id is the rest of the line and may contain
        // spaces. A missing id becomes an empty string.
        g_auto(GStrv) fields = g_strsplit(event.c_str(), " ", 3);
        guint64 delay = 0;
        if (g_strv_length(fields) < 2
            || !g_ascii_string_to_unsigned(fields[0], 10, 0, G_MAXUINT, &delay, nullptr)) {
            launch_double::warn("[start] events: \"" + event + "\" is not \"<milliseconds> <kind> <id>\"");
            continue;
        }
        const std::string kind = fields[1];
        PendingReport pending{Report::Started, fields[2] != nullptr ? fields[2] : ""};
        if (kind == "focus")
            pending.report = Report::Focus;
        else if (kind == "failed")
            pending.report = Report::Failed;
        else if (kind != "started") {
            launch_double::warn("[start] events: unknown kind \"" + kind + "\"");
            continue;
        }
        // The delay was parsed within guint range, so the cast keeps its value.
        by_delay[static_cast<guint>(delay)].push_back(pending);
    }
    // Each accepted start schedules a fresh copy of every event, so two starts deliver each event
    // twice.
    for (auto& [delay, reports] : by_delay)
        g_timeout_add_full(G_PRIORITY_DEFAULT, delay, deliver_reports, new PendingReports(std::move(reports)),
                           free_reports);
}

// Always succeeds, and does not check for duplicates.
gboolean add_registration(const char* function, Report report, AnyObserver observer, gpointer user_data)
{
    log_call(std::string(function) + "(" + pointer_text(reinterpret_cast<const void*>(observer)) + ", "
             + pointer_text(user_data) + ")");
    std::lock_guard<std::mutex> lock(registrations_mutex);
    registrations.push_back({report, observer, user_data});
    return TRUE;
}

// FALSE when no registration matches all three fields.
gboolean delete_registration(const char* function, Report report, AnyObserver observer, gpointer user_data)
{
    log_call(std::string(function) + "(" + pointer_text(reinterpret_cast<const void*>(observer)) + ", "
             + pointer_text(user_data) + ")");
    std::lock_guard<std::mutex> lock(registrations_mutex);
    const auto found =
        std::find(registrations.begin(), registrations.end(), Registration{report, observer, user_data});
    if (found == registrations.end())
        return FALSE;
    registrations.erase(found);
    return TRUE;
}

// Two URIs log as ["a", "b"], a null array as NULL, and an empty array as [].
std::string uris_text(const gchar* const* uris)
{
    if (uris == nullptr)
        return "NULL";
    std::string text = "[";
    for (const gchar* const* uri = uris; *uri != nullptr; ++uri)
        text += (uri == uris ? "" : ", ") + quoted(*uri);
    return text + "]";
}

// Returns a NULL-terminated array the caller owns. An empty list gives an array with only the
// terminator, not NULL.
gchar** new_strv(const std::vector<std::string>& items)
{
    g_autoptr(GStrvBuilder) builder = g_strv_builder_new();
    for (const std::string& item : items)
        g_strv_builder_add(builder, item.c_str());
    return g_strv_builder_end(builder);
}

std::string or_empty(const gchar* text)
{
    return text != nullptr ? text : "";
}

// A null type gives the group "helpers ", the same as an empty type.
std::string helpers_group(const gchar* type)
{
    return "helpers " + or_empty(type);
}

}  // namespace

gboolean velmor_kestrun_start_application(const gchar* appid, const gchar* const* uris)
{
    log_call("velmor_kestrun_start_application(" + quoted(appid) + ", " + uris_text(uris) + ")");
    // result defaults to false, so unless the scenario sets [start] result = true the start fails
    // and no events are scheduled.
    if (!launch_double::flag("start", "result", false))
        return FALSE;
    schedule_events();
    return TRUE;
}

gboolean velmor_kestrun_stop_application(const gchar* appid)
{
    log_call("velmor_kestrun_stop_application(" + quoted(appid) + ")");
    // Succeeds only when [app <id>] lists at least one instance. Nothing is removed, so a second
    // stop succeeds too.
    return !launch_double::list("app " + or_empty(appid), "instances").empty();
}

gboolean velmor_kestrun_observer_add_app_started(VelmorKestrunAppObserver observer, gpointer user_data)
{
    // __func__ gives the entry point's own name for the log line.
    return add_registration(__func__, Report::Started, reinterpret_cast<AnyObserver>(observer), user_data);
}

gboolean velmor_kestrun_observer_add_app_focus(VelmorKestrunAppObserver observer, gpointer user_data)
{
    return add_registration(__func__, Report::Focus, reinterpret_cast<AnyObserver>(observer), user_data);
}

gboolean velmor_kestrun_observer_add_app_failed(VelmorKestrunAppFailedObserver observer, gpointer user_data)
{
    return add_registration(__func__, Report::Failed, reinterpret_cast<AnyObserver>(observer), user_data);
}

gboolean velmor_kestrun_observer_delete_app_started(VelmorKestrunAppObserver observer, gpointer user_data)
{
    return delete_registration(__func__, Report::Started, reinterpret_cast<AnyObserver>(observer), user_data);
}

gboolean velmor_kestrun_observer_delete_app_focus(VelmorKestrunAppObserver observer, gpointer user_data)
{
    return delete_registration(__func__, Report::Focus, reinterpret_cast<AnyObserver>(observer), user_data);
}

gboolean velmor_kestrun_observer_delete_app_failed(VelmorKestrunAppFailedObserver observer,
                                                   gpointer user_data)
{
    return delete_registration(__func__, Report::Failed, reinterpret_cast<AnyObserver>(observer), user_data);
}

gboolean velmor_kestrun_app_id_parse(const gchar* appid, gchar** package, gchar** application,
                                     gchar** version)
{
    log_call("velmor_kestrun_app_id_parse(" + quoted(appid) + ", " + pointer_text(package) + ", "
             + pointer_text(application) + ", " + pointer_text(version) + ")");
    std::string package_part, app_part, version_part;
    // The outputs are written only on success. Each is a separate g_strdup copy the caller must
    // free, and null output pointers are skipped.
    if (appid == nullptr || !launch_double::split_full_id(appid, package_part, app_part, version_part))
        return FALSE;
    if (package != nullptr)
        *package = g_strdup(package_part.c_str());
    if (application != nullptr)
        *application = g_strdup(app_part.c_str());
    if (version != nullptr)
        *version = g_strdup(version_part.c_str());
    return TRUE;
}

gchar** velmor_kestrun_list_helpers(const gchar* type)
{
    log_call("velmor_kestrun_list_helpers(" + quoted(type) + ")");
    // A missing apps key returns NULL, while a present but empty one returns an empty array, so a
    // scenario can script either answer.
    const std::optional<std::string> apps = launch_double::value(helpers_group(type), "apps");
    if (!apps)
        return nullptr;
    return new_strv(launch_double::split_list(*apps));
}

gchar** velmor_kestrun_list_helper_instances(const gchar* type, const gchar* appid)
{
    log_call("velmor_kestrun_list_helper_instances(" + quoted(type) + ", " + quoted(appid) + ")");
    const std::string group = helpers_group(type);
    // An appid listed in null-instances gets NULL. Otherwise the answer is instances.<appid>, an
    // empty array when that key is missing.
    if (launch_double::listed(group, "null-instances", or_empty(appid)))
        return nullptr;
    return new_strv(launch_double::list(group, "instances." + or_empty(appid)));
}

gboolean velmor_kestrun_stop_helper(const gchar* type, const gchar* appid)
{
    log_call("velmor_kestrun_stop_helper(" + quoted(type) + ", " + quoted(appid) + ")");
    // Succeeds unless the appid is listed in fail-stop.
    return !launch_double::listed(helpers_group(type), "fail-stop", or_empty(appid));
}

gboolean velmor_kestrun_stop_multiple_helper(const gchar* type, const gchar* appid, const gchar* instance)
{
    log_call("velmor_kestrun_stop_multiple_helper(" + quoted(type) + ", " + quoted(appid) + ", "
             + quoted(instance) + ")");
    // Failure is scripted per instance, through the fail-stop.<appid> list of that app's
    // instances.
    return !launch_double::listed(helpers_group(type), "fail-stop." + or_empty(appid), or_empty(instance));
}
