// Application ids: whatever text names, what the lookups find is installed
// and names itself, and an id parsed from its joined form joins back to it.
// The input is an id, or up to three '\n'-separated parts for discover().

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <glib.h>

#include <velmor-kestrun/appid.h>
#include <velmor-kestrun/velmor-kestrun.h>

#include "private-dirs.h"

using velmor::kestrun::AppID;

namespace {

void check(bool holds)
{
    if (!holds)
        abort();
}

// A result of a lookup: nothing, or an installed id that finds itself.
void check_installed(const AppID& id)
{
    if (!id.empty())
        check(AppID::find(std::string(id)) == id);
}

void check_parse(const std::string& text)
{
    const AppID parsed = AppID::parse(text);
    check(AppID::valid(text) == !parsed.empty());
    if (!parsed.empty()) {
        check(std::string(parsed) == text);
        check(AppID::parse(std::string(parsed)) == parsed);
    }
    // The C API takes a NUL-terminated string, so any text with an embedded NUL would reach it cut
    // short; such inputs are checked only through AppID.
    if (text.find('\0') != std::string::npos)
        return;
    g_autofree gchar* package = nullptr;
    g_autofree gchar* application = nullptr;
    g_autofree gchar* version = nullptr;
    const gboolean ok = velmor_kestrun_app_id_parse(text.c_str(), &package, &application, &version);
    check((ok != FALSE) == !parsed.empty());
    if (ok)
        check(parsed == AppID(AppID::Package(package), AppID::AppName(application), AppID::Version(version)));
}

// Splits at most three parts off the input and pads with empty ones: "a\nb" gives {"a", "b", ""},
// while "a\nb\nc\nd" gives {"a", "b", "c"}, dropping what follows the third '\n'.
std::vector<std::string> parts_of(const std::string& text)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos || parts.size() == 3)
            break;
        start = end + 1;
    }
    parts.resize(3);
    return parts;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Besides package_app_version names, the entries include two versions of one application, one
    // marked Hidden, and names with no '_', with a '/' or with four parts, so lookups meet entries
    // that are not plain ids.
    const std::string applications = fuzz::use_private_dirs() + "/applications/";
    std::filesystem::create_directories(applications + "tools");
    for (const char* name : {"org.example.pkg_app_1.9", "org.example.pkg_app_1.10", "org.example.pkg_zed_2",
                             "org.example.pkg_bad_3", "plain", "tools/sub", "a_b_c_d"}) {
        std::ofstream entry(applications + name + ".desktop");
        entry << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=true\n";
        if (std::string(name) == "org.example.pkg_bad_3")
            entry << "Hidden=true\n";
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Whatever find returns for arbitrary text must be empty or join back to exactly that text,
    // and must also be installed.
    const AppID found = AppID::find(text);
    if (!found.empty())
        check(std::string(found) == text);
    check_installed(found);
    check_parse(text);

    const std::vector<std::string> parts = parts_of(text);
    // Each wildcard lookup uses parts[0] as its package, so any id found must be installed and
    // carry that package unchanged.
    for (const AppID& id :
         {AppID::discover(parts[0], AppID::ApplicationWildcard::FirstInName, AppID::VersionWildcard::Highest),
          AppID::discover(parts[0], AppID::ApplicationWildcard::LastInName, AppID::VersionWildcard::Highest),
          AppID::discover(parts[0], parts[1], AppID::VersionWildcard::Highest)}) {
        check_installed(id);
        check(id.empty() || id.package.value() == parts[0]);
    }
    // With package, application and version all given, discover may only return nothing or the id
    // built from exactly those three parts.
    const AppID exact = AppID::discover(parts[0], parts[1], parts[2]);
    check_installed(exact);
    check(exact.empty()
          || exact == AppID(AppID::Package(parts[0]), AppID::AppName(parts[1]), AppID::Version(parts[2])));
    return 0;
}
