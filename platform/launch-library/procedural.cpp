/*
 * The flat C face of the launch library. Each entry point first rejects null arguments, then turns
 * C strings into library types (AppID, Application::URL lists, RecordQuery), calls into the C++
 * code and turns the result back into a gboolean or a NULL-terminated string array. Every
 * std::runtime_error is caught at this boundary and becomes FALSE or NULL plus a g_warning. The
 * three observer signatures share one generic function pointer type, stored in session_signals
 * under a Kind that tells how to call them.
 */
#include <velmor-kestrun/velmor-kestrun.h>

#include <set>
#include <stdexcept>
#include <vector>

#include <velmor-kestrun/appid.h>
#include <velmor-kestrun/application.h>
#include <velmor-kestrun/registry.h>

#include "bound-helper.h"
#include "desktop-entry.h"
#include "instance-records.h"
#include "running-instance.h"
#include "session-signals.h"

// The flat face of the library. Nothing may escape into C callers, so every
// std::runtime_error ends here as the documented failure value and a warning.

using velmor::kestrun::AppID;
using velmor::kestrun::Application;
using velmor::kestrun::RecordQuery;
using velmor::kestrun::Registry;
namespace desktop_entry = velmor::kestrun::desktop_entry;
namespace session_signals = velmor::kestrun::session_signals;

namespace {

// Builds a newly allocated, NULL-terminated array from any container of std::string, which the
// caller frees with g_strfreev. An empty container still gives an array holding only NULL, so a
// caller can tell "none" from the NULL that means failure.
template <typename Strings>
gchar** to_strv(const Strings& values)
{
    g_autoptr(GStrvBuilder) builder = g_strv_builder_new();
    for (const std::string& value : values)
        g_strv_builder_add(builder, value.c_str());
    return g_strv_builder_end(builder);
}

void warn_failure(const char* function, const std::runtime_error& error)
{
    g_warning("%s: %s", function, error.what());
}

// The observers of every kind are kept as one function type; the kind they are
// registered under says which type to call them as.
void (*as_generic(VelmorKestrunAppObserver observer))()
{
    // The cast only changes how the pointer is stored; whoever calls it must cast it back to the
    // type its Kind names, since a call through the wrong function type is undefined.
    return reinterpret_cast<void (*)()>(observer);
}

void (*as_generic(VelmorKestrunAppFailedObserver observer))()
{
    return reinterpret_cast<void (*)()>(observer);
}

}  // namespace

gboolean velmor_kestrun_app_id_parse(const gchar* appid, gchar** package, gchar** application,
                                     gchar** version)
{
    if (appid == nullptr)
        return FALSE;
    // An empty AppID means the string did not parse, and the output pointers are then left
    // untouched.
    const AppID parsed = AppID::parse(appid);
    if (parsed.empty())
        return FALSE;
    // Each requested part is a fresh copy the caller owns; passing NULL for a part skips it.
    if (package != nullptr)
        *package = g_strdup(parsed.package.value().c_str());
    if (application != nullptr)
        *application = g_strdup(parsed.appname.value().c_str());
    if (version != nullptr)
        *version = g_strdup(parsed.version.value().c_str());
    return TRUE;
}

gboolean velmor_kestrun_start_application(const gchar* appid, const gchar* const* uris)
{
    if (appid == nullptr)
        return FALSE;
    // Unlike parse, find resolves the string against what is installed, so a well-formed id of an
    // absent application also ends here with FALSE.
    const AppID id = AppID::find(appid);
    if (id.empty()) {
        g_warning("Cannot start '%s': no such application is installed",
                  desktop_entry::printable(appid).c_str());
        return FALSE;
    }
    std::vector<Application::URL> urls;
    // uris may be NULL, meaning no URLs; otherwise it is read up to its terminating NULL.
    for (; uris != nullptr && *uris != nullptr; ++uris)
        urls.emplace_back(*uris);
    try {
        Application::create(id, Registry::getDefault())->launch(urls);
    } catch (const std::runtime_error& error) {
        // A start known to have failed before this returns is a refused one:
        // a caller that counted it as accepted would wait for news that has
        // already gone by (launch broadcast the failure while it ran, perhaps
        // seconds ago) and could take the silence for success.
        g_warning("%s", error.what());
        return FALSE;
    }
    return TRUE;
}

gboolean velmor_kestrun_stop_application(const gchar* appid)
{
    if (appid == nullptr)
        return FALSE;
    try {
        // The query selects the records of every instance of this application, so all of them are
        // stopped, and the result of stop_instances is returned as it is.
        return velmor::kestrun::stop_instances(RecordQuery::applications(appid));
    } catch (const std::runtime_error& error) {
        warn_failure(__func__, error);
        return FALSE;
    }
}

gboolean velmor_kestrun_observer_add_app_started(VelmorKestrunAppObserver observer, gpointer user_data)
{
    return session_signals::add_observer(session_signals::Kind::Started, as_generic(observer), user_data);
}

gboolean velmor_kestrun_observer_add_app_focus(VelmorKestrunAppObserver observer, gpointer user_data)
{
    return session_signals::add_observer(session_signals::Kind::Focus, as_generic(observer), user_data);
}

gboolean velmor_kestrun_observer_add_app_failed(VelmorKestrunAppFailedObserver observer, gpointer user_data)
{
    return session_signals::add_observer(session_signals::Kind::Failed, as_generic(observer), user_data);
}

gboolean velmor_kestrun_observer_delete_app_started(VelmorKestrunAppObserver observer, gpointer user_data)
{
    return session_signals::delete_observer(session_signals::Kind::Started, as_generic(observer), user_data);
}

gboolean velmor_kestrun_observer_delete_app_focus(VelmorKestrunAppObserver observer, gpointer user_data)
{
    return session_signals::delete_observer(session_signals::Kind::Focus, as_generic(observer), user_data);
}

gboolean velmor_kestrun_observer_delete_app_failed(VelmorKestrunAppFailedObserver observer,
                                                   gpointer user_data)
{
    return session_signals::delete_observer(session_signals::Kind::Failed, as_generic(observer), user_data);
}

gchar** velmor_kestrun_list_helpers(const gchar* type)
{
    if (type == nullptr)
        return nullptr;
    try {
        // NULL means bad input or an error, while an empty array means no helper of this type is
        // recorded as running.
        return to_strv(velmor::kestrun::running_app_ids(RecordQuery::helpers(type)));
    } catch (const std::runtime_error& error) {
        warn_failure(__func__, error);
        return nullptr;
    }
}

gchar** velmor_kestrun_list_helper_instances(const gchar* type, const gchar* appid)
{
    if (type == nullptr || appid == nullptr)
        return nullptr;
    try {
        // Lists the instance ids of one helper type and application, the values
        // velmor_kestrun_stop_multiple_helper takes as its instance argument.
        return to_strv(velmor::kestrun::separately_stoppable_instances(type, appid));
    } catch (const std::runtime_error& error) {
        warn_failure(__func__, error);
        return nullptr;
    }
}

gboolean velmor_kestrun_stop_helper(const gchar* type, const gchar* appid)
{
    if (type == nullptr || appid == nullptr)
        return FALSE;
    try {
        // Without an instance id the query matches every instance of this helper, so all of them
        // are stopped.
        return velmor::kestrun::stop_instances(RecordQuery::helpers(type, appid));
    } catch (const std::runtime_error& error) {
        warn_failure(__func__, error);
        return FALSE;
    }
}

gboolean velmor_kestrun_stop_multiple_helper(const gchar* type, const gchar* appid, const gchar* instance)
{
    if (type == nullptr || appid == nullptr || instance == nullptr)
        return FALSE;
    try {
        RecordQuery query = RecordQuery::helpers(type, appid);
        // Narrowing the helper query to one instance id makes stop_instances stop only that
        // instance and leave its siblings of the same type and application running.
        query.instance_id = instance;
        return velmor::kestrun::stop_instances(query);
    } catch (const std::runtime_error& error) {
        warn_failure(__func__, error);
        return FALSE;
    }
}
