// Desktop entries and helper definitions: any file, installed as an
// application's entry and as a helper type's definition, is vetted and read
// through every metadata field without a memory error. A malformed value may
// fail with std::runtime_error, as documented, and with nothing else.

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

#include <velmor-kestrun/application-info.h>
#include <velmor-kestrun/application.h>
#include <velmor-kestrun/helper.h>
#include <velmor-kestrun/registry.h>

#include "application-info-reader.h"
#include "desktop-entry.h"
#include "private-dirs.h"

namespace kestrun = velmor::kestrun;

namespace {

std::string entry_path;
std::string helper_path;
// What the last input's fields added up to, kept so that no read is optimised away.
volatile size_t fields_read;

void write(const std::string& path, const uint8_t* data, size_t size)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void read_every_field(kestrun::Application::Info& info)
{
    size_t total = info.categories().size() + info.keywords().size() + info.mimeTypes().size();
    total += info.name().value().size() + info.description().value().size() + info.iconPath().value().size()
             + info.genericName().value().size();
    const kestrun::Application::Info::Splash splash = info.splash();
    total += splash.title.value().size() + splash.image.value().size() + splash.backgroundColor.value().size()
             + splash.headerColor.value().size() + splash.footerColor.value().size()
             + splash.showHeader.value();
    const kestrun::Application::Info::Orientations orientations = info.orientations();
    total += orientations.portrait + orientations.landscape + orientations.invertedPortrait
             + orientations.invertedLandscape;
    total += info.terminal().value() + info.rotatesWindow().value() + info.lifecycle().value();
    fields_read = total;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string data_home = fuzz::use_private_dirs();
    entry_path = data_home + "/applications/fuzzed.desktop";
    helper_path = data_home + "/velmor-kestrun/helpers/fuzzed.helper";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    write(entry_path, data, size);
    write(helper_path, data, size);

    kestrun::desktop_entry::load_vetted(entry_path);
    kestrun::desktop_entry::load_vetted(helper_path, "Helper");
    const std::optional<kestrun::desktop_entry::Entry> entry = kestrun::desktop_entry::find("fuzzed");
    if (entry) {
        try {
            read_every_field(*kestrun::read_application_info(*entry));
        } catch (const std::runtime_error&) {
        }
    }
    kestrun::desktop_entry::installed();

    // The same through the interface, the helper's definition included.
    const kestrun::AppID appid = kestrun::AppID::find("fuzzed");
    if (!appid.empty()) {
        try {
            read_every_field(*kestrun::Application::create(appid, kestrun::Registry::getDefault())->info());
        } catch (const std::runtime_error&) {
        }
        try {
            kestrun::Helper::create(kestrun::Helper::Type(std::string("fuzzed")), appid,
                                    kestrun::Registry::getDefault());
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}
