// The floor for installed-apps: a bare loop that loads every *.desktop file of
// the applications folders of the same data directories, sub-folders included,
// with GKeyFile and counts those that have the group and the Exec key every
// entry must have. That much any listing of installed entries has to do; what
// the library adds on top (vetting each name, shadowing, making application
// objects) is what the ratio shows. Linked like the tools, with one call into
// the launch library so that loading it costs the same on both sides.

#include <sys/stat.h>

#include <cstdio>

#include <glib.h>

#include <velmor-kestrun/appid.h>

namespace {

int load_entries(const gchar* folder)
{
    g_autoptr(GDir) dir = g_dir_open(folder, 0, nullptr);
    int loaded = 0;
    while (const gchar* name = dir ? g_dir_read_name(dir) : nullptr) {
        g_autofree gchar* path = g_build_filename(folder, name, nullptr);
        if (!g_str_has_suffix(name, ".desktop")) {
            // Only what is not an entry is looked at as a possible sub-folder,
            // so a folder of entries alone costs no more than the loading.
            struct stat state {};
            if (lstat(path, &state) == 0 && S_ISDIR(state.st_mode))
                loaded += load_entries(path);
            continue;
        }
        g_autoptr(GKeyFile) keyfile = g_key_file_new();
        if (g_key_file_load_from_file(keyfile, path, G_KEY_FILE_NONE, nullptr)
            && g_key_file_has_key(keyfile, "Desktop Entry", "Exec", nullptr))
            ++loaded;
    }
    return loaded;
}

int load_applications(const char* data_dir)
{
    g_autofree gchar* apps = g_build_filename(data_dir, "applications", nullptr);
    return load_entries(apps);
}

}  // namespace

int main()
{
    int loaded = velmor::kestrun::AppID::valid("package_app_1") ? 0 : -1;
    loaded += load_applications(g_get_user_data_dir());
    for (const gchar* const* dir = g_get_system_data_dirs(); *dir != nullptr; ++dir)
        loaded += load_applications(*dir);
    std::printf("%d loaded\n", loaded);
    return 0;
}
