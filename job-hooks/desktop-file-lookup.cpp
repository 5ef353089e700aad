#include "desktop-file-lookup.h"

#include <string.h>

#include <optional>
#include <string>

#include "regular-file.h"

// Loads path into keyfile when it is a regular file (a symbolic link to one
// included), read as the launch library reads its entries; FALSE otherwise.
static gboolean load_regular_file(GKeyFile* keyfile, const gchar* path)
{
    std::optional<velmor::kestrun::RegularFile> file = velmor::kestrun::RegularFile::at(path);
    if (!file)
        return FALSE;
    const std::optional<std::string> contents = file->contents();
    if (!contents)
        return FALSE;
    return g_key_file_load_from_data(keyfile, contents->data(), contents->size(), G_KEY_FILE_NONE, NULL);
}

// The key file at dir/applications/desktop, when it loads and passes the
// vetting; NULL otherwise. A missing, unparsable or not regular file is passed
// over in silence: most directories simply do not have it.
static GKeyFile* try_data_dir(const gchar* dir, const gchar* desktop)
{
    g_autofree gchar* fullpath = g_build_filename(dir, "applications", desktop, NULL);
    g_autoptr(GKeyFile) keyfile = g_key_file_new();
    if (!load_regular_file(keyfile, fullpath))
        return NULL;
    if (!verify_keyfile(keyfile, desktop))
        return NULL;
    return static_cast<GKeyFile*>(g_steal_pointer(&keyfile));
}

// Records where the entry was found, unless the caller's location is taken.
static void store_path(gchar** path, const gchar* dir, const gchar* desktop)
{
    if (path != NULL && *path == NULL)
        *path = g_build_filename(dir, "applications", desktop, NULL);
}

gboolean verify_keyfile(GKeyFile* keyfile, const gchar* name)
{
    if (keyfile == NULL)
        return FALSE;
    if (!g_key_file_has_group(keyfile, "Desktop Entry")) {
        g_warning("Desktop file '%s' is missing the 'Desktop Entry' group", name);
        return FALSE;
    }
    if (!g_key_file_has_key(keyfile, "Desktop Entry", "Exec", NULL)) {
        g_warning("Desktop file '%s' is missing the 'Exec' key", name);
        return FALSE;
    }
    return TRUE;
}

GKeyFile* keyfile_for_appid(const gchar* appid, gchar** path)
{
    // An id is a file name inside the applications folders: one holding a '/'
    // would reach files outside them.
    if (appid == NULL || strchr(appid, '/') != NULL)
        return NULL;
    g_autofree gchar* desktop = g_strdup_printf("%s.desktop", appid);

    const gchar* user_dir = g_get_user_data_dir();
    GKeyFile* keyfile = try_data_dir(user_dir, desktop);
    if (keyfile != NULL) {
        store_path(path, user_dir, desktop);
        return keyfile;
    }
    for (const gchar* const* dir = g_get_system_data_dirs(); *dir != NULL; dir++) {
        keyfile = try_data_dir(*dir, desktop);
        if (keyfile != NULL) {
            store_path(path, *dir, desktop);
            return keyfile;
        }
    }
    return NULL;
}
