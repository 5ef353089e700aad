#pragma once

// A private set of XDG directories for a fuzz target, made once before the
// first input (GLib reads them once) and removed when the target exits.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz {

inline std::string& private_root()
{
    static std::string root;
    return root;
}

inline void remove_private_root()
{
    std::error_code ignored;
    std::filesystem::remove_all(private_root(), ignored);
}

// Makes the directories and points XDG_DATA_HOME, XDG_DATA_DIRS,
// XDG_RUNTIME_DIR and HOME into them; returns the data home.
inline std::string use_private_dirs()
{
    std::string pattern = std::filesystem::temp_directory_path() / "kestrun-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        abort();
    private_root() = pattern;
    atexit(remove_private_root);
    const std::string data_home = pattern + "/data-home";
    for (const char* dir :
         {"/data-home/applications", "/data-home/velmor-kestrun/helpers", "/system", "/runtime", "/home"})
        std::filesystem::create_directories(pattern + dir);
    std::filesystem::permissions(pattern + "/runtime", std::filesystem::perms::owner_all);
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    setenv("XDG_DATA_DIRS", (pattern + "/system").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (pattern + "/runtime").c_str(), 1);
    setenv("HOME", (pattern + "/home").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    return data_home;
}

}  // namespace fuzz
