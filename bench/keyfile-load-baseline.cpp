// The floor for installed-apps: a bare loop that loads every *.desktop file of
// the applications folders of the same data directories with GKeyFile and
// counts those that have the group and the Exec key every entry must have.
// That much any listing of installed entries has to do; what the library adds
// on top (vetting each name, shadowing, making application objects) is what the
// ratio shows. Linked like the tools, with one call into the launch library so
// that loading it costs the same on both sides.

#include <cstdio>

#include <glib.h>

#include <velmor-kestrun/appid.h>

namespace {

int load_entries(const char* data_dir)
{
    g_autofree gchar* apps = g_build_filename(data_dir, "applications", nullptr);
    g_autoptr(GDir) dir = g_dir_open(apps, 0, nullptr);
    int loaded = 0;
    while (const gchar* name = dir ? g_dir_read_name(dir) : nullptr) {
        if (!g_str_has_suffix(name, ".desktop"))
            continue;
        g_autofree gchar* path = g_build_filename(apps, name, nullptr);
        g_autoptr(GKeyFile) keyfile = g_key_file_new();
        if (g_key_file_load_from_file(keyfile, path, G_KEY_FILE_NONE, nullptr)
            && g_key_file_has_key(keyfile, "Desktop Entry", "Exec", nullptr))
            ++loaded;
    }
    return loaded;
}

}  // namespace

int main()
{
    int loaded = velmor::kestrun::AppID::valid("package_app_1") ? 0 : -1;
    loaded += load_entries(g_get_user_data_dir());
    for (const gchar* const* dir = g_get_system_data_dirs(); *dir != nullptr; ++dir)
        loaded += load_entries(*dir);
    std::printf("%d loaded\n", loaded);
    return 0;
}
