#pragma once

/* The launch library's procedural interface, for programs written in C
 * against GLib. Strings are UTF-8; returned strings and vectors belong to the
 * caller (g_free, g_strfreev). */

#include <glib.h>

#include <velmor-kestrun/export.h>

G_BEGIN_DECLS

/** Why an application failed. */
typedef enum {
    VELMOR_KESTRUN_APP_FAILED_CRASH,         /**< it ended abnormally while running */
    VELMOR_KESTRUN_APP_FAILED_START_FAILURE, /**< it could not be started */
} VelmorKestrunAppFailed;

/** Called with the id of an application that started or took focus. */
typedef void (*VelmorKestrunAppObserver)(const gchar* appid, gpointer user_data);
/** Called with the id of an application that failed, and how. */
typedef void (*VelmorKestrunAppFailedObserver)(const gchar* appid, VelmorKestrunAppFailed failure_type,
                                               gpointer user_data);

/** Asks for appid to be started with uris (NULL for none); TRUE when the request was accepted,
 *  FALSE when it was refused or the start failed before this returned. */
VELMOR_KESTRUN_EXPORT gboolean velmor_kestrun_start_application(const gchar* appid, const gchar* const* uris);
/** Asks every instance of appid to end; TRUE when there was one to ask. */
VELMOR_KESTRUN_EXPORT gboolean velmor_kestrun_stop_application(const gchar* appid);

/** Calls observer, on the default main context, whenever an application has started. */
VELMOR_KESTRUN_EXPORT gboolean velmor_kestrun_observer_add_app_started(VelmorKestrunAppObserver observer,
                                                                       gpointer user_data);
/** Calls observer, on the default main context, whenever an application takes focus. */
VELMOR_KESTRUN_EXPORT gboolean velmor_kestrun_observer_add_app_focus(VelmorKestrunAppObserver observer,
                                                                     gpointer user_data);
/** Calls observer, on the default main context, whenever an application fails. */
VELMOR_KESTRUN_EXPORT gboolean velmor_kestrun_observer_add_app_failed(VelmorKestrunAppFailedObserver observer,
                                                                      gpointer user_data);
/** Removes the registration made with the same observer and user data. */
VELMOR_KESTRUN_EXPORT gboolean velmor_kestrun_observer_delete_app_started(VelmorKestrunAppObserver observer,
                                                                          gpointer user_data);
/** Removes the registration made with the same observer and user data. */
VELMOR_KESTRUN_EXPORT gboolean velmor_kestrun_observer_delete_app_focus(VelmorKestrunAppObserver observer,
                                                                        gpointer user_data);
/** Removes the registration made with the same observer and user data. */
VELMOR_KESTRUN_EXPORT gboolean
velmor_kestrun_observer_delete_app_failed(VelmorKestrunAppFailedObserver observer, gpointer user_data);

/** TRUE when appid has the form "package_app_version"; fills the parts asked for (each may be NULL) with new
 * strings. */
VELMOR_KESTRUN_EXPORT gboolean velmor_kestrun_app_id_parse(const gchar* appid, gchar** package,
                                                           gchar** application, gchar** version);

/** The ids of the applications with running helpers of type; NULL on error. */
VELMOR_KESTRUN_EXPORT gchar** velmor_kestrun_list_helpers(const gchar* type);
/** The instance ids of appid's running helpers of type, possibly none; NULL on error. */
VELMOR_KESTRUN_EXPORT gchar** velmor_kestrun_list_helper_instances(const gchar* type, const gchar* appid);
/** Stops every helper of type for appid; TRUE on success. */
VELMOR_KESTRUN_EXPORT gboolean velmor_kestrun_stop_helper(const gchar* type, const gchar* appid);
/** Stops one instance of appid's helpers of type; TRUE on success. */
VELMOR_KESTRUN_EXPORT gboolean velmor_kestrun_stop_multiple_helper(const gchar* type, const gchar* appid,
                                                                   const gchar* instance);

G_END_DECLS
