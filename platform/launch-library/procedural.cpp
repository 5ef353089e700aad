#include <velmor-kestrun/velmor-kestrun.h>

#include <velmor-kestrun/appid.h>

namespace {

// The procedural face of the running side, which this build does not have yet:
// callers get the documented failure value, and the log says why.
void warn_not_supported(const char* function)
{
    g_warning("%s: not supported by this build of the launch library yet", function);
}

}  // namespace

gboolean velmor_kestrun_app_id_parse(const gchar* appid, gchar** package, gchar** application,
                                     gchar** version)
{
    if (appid == nullptr)
        return FALSE;
    const velmor::kestrun::AppID parsed = velmor::kestrun::AppID::parse(appid);
    if (parsed.empty())
        return FALSE;
    if (package != nullptr)
        *package = g_strdup(parsed.package.value().c_str());
    if (application != nullptr)
        *application = g_strdup(parsed.appname.value().c_str());
    if (version != nullptr)
        *version = g_strdup(parsed.version.value().c_str());
    return TRUE;
}

gboolean velmor_kestrun_start_application(const gchar*, const gchar* const*)
{
    warn_not_supported(__func__);
    return FALSE;
}

gboolean velmor_kestrun_stop_application(const gchar*)
{
    warn_not_supported(__func__);
    return FALSE;
}

gboolean velmor_kestrun_observer_add_app_started(VelmorKestrunAppObserver, gpointer)
{
    warn_not_supported(__func__);
    return FALSE;
}

gboolean velmor_kestrun_observer_add_app_focus(VelmorKestrunAppObserver, gpointer)
{
    warn_not_supported(__func__);
    return FALSE;
}

gboolean velmor_kestrun_observer_add_app_failed(VelmorKestrunAppFailedObserver, gpointer)
{
    warn_not_supported(__func__);
    return FALSE;
}

gboolean velmor_kestrun_observer_delete_app_started(VelmorKestrunAppObserver, gpointer)
{
    warn_not_supported(__func__);
    return FALSE;
}

gboolean velmor_kestrun_observer_delete_app_focus(VelmorKestrunAppObserver, gpointer)
{
    warn_not_supported(__func__);
    return FALSE;
}

gboolean velmor_kestrun_observer_delete_app_failed(VelmorKestrunAppFailedObserver, gpointer)
{
    warn_not_supported(__func__);
    return FALSE;
}

gchar** velmor_kestrun_list_helpers(const gchar*)
{
    warn_not_supported(__func__);
    return nullptr;
}

gchar** velmor_kestrun_list_helper_instances(const gchar*, const gchar*)
{
    warn_not_supported(__func__);
    return nullptr;
}

gboolean velmor_kestrun_stop_helper(const gchar*, const gchar*)
{
    warn_not_supported(__func__);
    return FALSE;
}

gboolean velmor_kestrun_stop_multiple_helper(const gchar*, const gchar*, const gchar*)
{
    warn_not_supported(__func__);
    return FALSE;
}
