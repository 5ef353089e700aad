#pragma once

#include <glib.h>

G_BEGIN_DECLS

/** The desktop entry of appid, "<appid>.desktop" in the applications folder of
 *  the user's data directory or else the first system data directory that has
 *  a usable one, loaded; NULL when none does, and for an id holding a '/'.
 *  Only regular files (or symbolic links to them) are opened and read. When
 *  path is not NULL and *path is NULL, *path receives the file's path
 *  (g_free it). */
GKeyFile* keyfile_for_appid(const gchar* appid, gchar** path);

/** TRUE when keyfile has the group "Desktop Entry" with the key "Exec"; name
 *  is how the warnings refer to the file. */
gboolean verify_keyfile(GKeyFile* keyfile, const gchar* name);

G_END_DECLS
