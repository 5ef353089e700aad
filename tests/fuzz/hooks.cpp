// The job hooks' desktop file lookup: any file is vetted as the hooks vet it,
// loaded directly and through keyfile_for_appid, with the same verdict both
// ways and without a memory error.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <glib.h>

#include "desktop-file-lookup.h"
#include "private-dirs.h"

namespace {

std::string entry_path;

// The hooks warn about every file they turn down: not wanted here.
void ignore_message(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    entry_path = fuzz::use_private_dirs() + "/applications/fuzzed.desktop";
    g_log_set_default_handler(ignore_message, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_autoptr(GKeyFile) keyfile = g_key_file_new();
    const bool loads = g_key_file_load_from_data(keyfile, reinterpret_cast<const gchar*>(data), size,
                                                 G_KEY_FILE_NONE, nullptr);
    const bool vetted = loads && verify_keyfile(keyfile, "fuzzed.desktop");
    if (vetted != (loads && g_key_file_has_key(keyfile, "Desktop Entry", "Exec", nullptr)))
        abort();

    {
        std::ofstream file(entry_path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    gchar* path = nullptr;
    g_autoptr(GKeyFile) found = keyfile_for_appid("fuzzed", &path);
    g_autofree gchar* found_path = path;
    if ((found != nullptr) != vetted || (found != nullptr && entry_path != found_path))
        abort();
    return 0;
}
