#include "desktop-entry.h"

#include <cstring>

namespace velmor {
namespace kestrun {
namespace desktop_entry {

namespace {

constexpr const char* kSuffix = ".desktop";
// One file name is at most 255 bytes on the file systems we run on.
constexpr size_t kMaxFileName = 255;

std::string applications_dir(const std::string& data_dir)
{
    g_autofree gchar* dir = g_build_filename(data_dir.c_str(), "applications", nullptr);
    return dir;
}

}  // namespace

KeyFilePtr load_vetted(const std::string& path, const char* group)
{
    // A FIFO or device named *.desktop would block the read or never end it.
    if (!g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR))
        return nullptr;
    g_autoptr(GKeyFile) keyfile = g_key_file_new();
    if (!g_key_file_load_from_file(keyfile, path.c_str(), G_KEY_FILE_NONE, nullptr))
        return nullptr;
    if (!g_key_file_has_key(keyfile, group, "Exec", nullptr))
        return nullptr;
    return KeyFilePtr(static_cast<GKeyFile*>(g_steal_pointer(&keyfile)));
}

bool is_safe_name(const std::string& name)
{
    if (name.empty() || name.size() > kMaxFileName - std::strlen(kSuffix))
        return false;
    // A leading '.' covers "." and ".." as well as hidden files.
    if (name.front() == '.')
        return false;
    for (const unsigned char c : name) {
        // '\0' is a control character too: a name cut short at it by a C call
        // must not find another application.
        if (c == '/' || c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

std::string printable(const std::string& name)
{
    constexpr size_t kShown = 64;
    std::string shown;
    for (size_t i = 0; i < name.size() && i < kShown; ++i) {
        const unsigned char c = name[i];
        if (c < 0x20 || c == 0x7f) {
            g_autofree gchar* escaped = g_strdup_printf("\\x%02x", c);
            shown += escaped;
        } else {
            shown += name[i];
        }
    }
    if (name.size() > kShown)
        shown += "...";
    return shown;
}

std::vector<std::string> data_dirs()
{
    std::vector<std::string> dirs;
    // A relative or empty directory would make the lookup depend on the
    // current directory; such entries are not data directories.
    const auto add = [&dirs](const char* dir) {
        if (dir != nullptr && g_path_is_absolute(dir))
            dirs.emplace_back(dir);
    };
    add(g_get_user_data_dir());
    for (const gchar* const* dir = g_get_system_data_dirs(); *dir != nullptr; ++dir)
        add(*dir);
    return dirs;
}

std::optional<Entry> find(const std::string& name)
{
    if (!is_safe_name(name))
        return std::nullopt;
    const std::string file = name + kSuffix;
    for (const std::string& data_dir : data_dirs()) {
        g_autofree gchar* path =
            g_build_filename(applications_dir(data_dir).c_str(), file.c_str(), nullptr);
        // A file that is not an application does not hide one further down.
        if (KeyFilePtr keyfile = load_vetted(path))
            return Entry{path, std::move(keyfile)};
    }
    return std::nullopt;
}

std::set<std::string> installed()
{
    std::set<std::string> names;
    for (const std::string& data_dir : data_dirs()) {
        const std::string dir_path = applications_dir(data_dir);
        g_autoptr(GDir) dir = g_dir_open(dir_path.c_str(), 0, nullptr);
        if (dir == nullptr)
            continue;
        while (const gchar* file = g_dir_read_name(dir)) {
            if (!g_str_has_suffix(file, kSuffix))
                continue;
            const std::string name(file, std::strlen(file) - std::strlen(kSuffix));
            // A name already found needs no second look: it is installed.
            if (!is_safe_name(name) || names.count(name) != 0)
                continue;
            g_autofree gchar* path = g_build_filename(dir_path.c_str(), file, nullptr);
            if (load_vetted(path))
                names.insert(name);
        }
    }
    return names;
}

}  // namespace desktop_entry
}  // namespace kestrun
}  // namespace velmor
