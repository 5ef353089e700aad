/*
 * Reads the Desktop Entry group of a desktop entry through GLib's GKeyFile into a fixed
 * Application::Info snapshot. EntryReader gives typed getters where a missing key yields a default
 * (empty string, empty list, false) and every other GLib error throws std::runtime_error naming
 * the key and path. EntryInfo's constructor pulls every standard and X-Velmor- field at once,
 * through read_splash and read_orientations, so a malformed value makes read_application_info
 * throw instead of a later accessor. The accessors then only return the stored values.
 */
#include "application-info-reader.h"

#include <glib.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace velmor {
namespace kestrun {

namespace {

// Our own keys; README.md documents them.
constexpr const char* kSplashTitle = "X-Velmor-Splash-Title";
constexpr const char* kSplashImage = "X-Velmor-Splash-Image";
constexpr const char* kSplashColor = "X-Velmor-Splash-Color";
constexpr const char* kSplashColorHeader = "X-Velmor-Splash-Color-Header";
constexpr const char* kSplashColorFooter = "X-Velmor-Splash-Color-Footer";
constexpr const char* kSplashShowHeader = "X-Velmor-Splash-Show-Header";
// Holds a string list of orientation words, which read_orientations maps to flags.
constexpr const char* kSupportedOrientations = "X-Velmor-Supported-Orientations";
constexpr const char* kRotatesWindow = "X-Velmor-Rotates-Window";
constexpr const char* kLifecycle = "X-Velmor-Lifecycle";

std::vector<std::string> to_vector(const gchar* const* strv)
{
    std::vector<std::string> values;
    // A null strv, as GLib returns when the key is missing, gives an empty vector.
    for (; strv != nullptr && *strv != nullptr; ++strv)
        values.emplace_back(*strv);
    return values;
}

// Reads the Desktop Entry group of one vetted entry. A missing key gives the
// default; any other failure is a broken entry, reported rather than guessed at.
class EntryReader {
public:
    // keyfile_ is borrowed from entry, so the reader must not outlive that entry.
    explicit EntryReader(const desktop_entry::Entry& entry) : keyfile_(entry.keyfile.get()), path_(entry.path)
    {
    }

    std::string string(const char* key) const
    {
        // g_autoptr and g_autofree release the error and the GLib string on scope exit, after
        // value has been copied into the returned std::string.
        g_autoptr(GError) error = nullptr;
        g_autofree gchar* value = g_key_file_get_string(keyfile_, desktop_entry::kEntryGroup, key, &error);
        check(key, error);
        // A missing key leaves value null, which is read as an empty string.
        return value != nullptr ? value : "";
    }

    std::vector<std::string> string_list(const char* key) const
    {
        g_autoptr(GError) error = nullptr;
        // g_auto(GStrv) frees the array once to_vector has copied it.
        g_auto(GStrv) values =
            g_key_file_get_string_list(keyfile_, desktop_entry::kEntryGroup, key, nullptr, &error);
        check(key, error);
        return to_vector(values);
    }

    // A localised key is read as the translation that the user's languages
    // pick (GLib's order, "C" last), else the key itself; a broken value there
    // is reported under the key that holds it, never passed over.
    std::string locale_string(const char* key) const { return string(localised(key).c_str()); }

    // Same translation choice as locale_string, for list keys such as Keywords.
    std::vector<std::string> locale_string_list(const char* key) const
    {
        return string_list(localised(key).c_str());
    }

    bool boolean(const char* key) const
    {
        g_autoptr(GError) error = nullptr;
        // On a missing key GLib returns FALSE, so the default is false.
        const gboolean value = g_key_file_get_boolean(keyfile_, desktop_entry::kEntryGroup, key, &error);
        check(key, error);
        return value;
    }

    // Marked noreturn so callers such as read_orientations can call it in a branch without a value
    // to fall through with.
    [[noreturn]] void fail(const char* key, const std::string& reason) const
    {
        // For example: "Invalid value of key 'X-Velmor-Supported-Orientations' in '<path>':
        // unknown orientation 'up'".
        throw std::runtime_error("Invalid value of key '" + std::string(key) + "' in '" + path_
                                 + "': " + reason);
    }

private:
    std::string localised(const char* key) const
    {
        // The first translated key present wins: with languages "de_DE", "de", "C" and only
        // Name[de] present, "Name" becomes "Name[de]".
        for (const gchar* const* language = g_get_language_names(); *language != nullptr; ++language) {
            const std::string translated = std::string(key) + "[" + *language + "]";
            if (g_key_file_has_key(keyfile_, desktop_entry::kEntryGroup, translated.c_str(), nullptr))
                return translated;
        }
        // With no translation present the unsuffixed key is read.
        return key;
    }

    void check(const char* key, const GError* error) const
    {
        // Only KEY_NOT_FOUND is tolerated; any other error, such as a missing group, throws.
        if (error != nullptr && !g_error_matches(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND))
            fail(key, error->message);
    }

    // Not owned; the desktop entry keeps it alive.
    GKeyFile* keyfile_;
    std::string path_;
};

Application::Info::Orientations read_orientations(const EntryReader& reader)
{
    // A missing or empty list leaves the default-constructed flags, and a repeated word just sets
    // the same flag again.
    Application::Info::Orientations orientations;
    for (const std::string& word : reader.string_list(kSupportedOrientations)) {
        // Words match exactly and case-sensitively; anything else throws through fail.
        if (word == "portrait")
            orientations.portrait = true;
        else if (word == "landscape")
            orientations.landscape = true;
        else if (word == "inverted-portrait")
            orientations.invertedPortrait = true;
        else if (word == "inverted-landscape")
            orientations.invertedLandscape = true;
        else
            reader.fail(kSupportedOrientations, "unknown orientation '" + word + "'");
    }
    return orientations;
}

Application::Info::Splash read_splash(const EntryReader& reader)
{
    using Splash = Application::Info::Splash;
    Splash splash;
    // Only the title is read as a translation; image and colours are taken as raw strings with no
    // format check here.
    splash.title = Splash::Title(reader.locale_string(kSplashTitle));
    splash.image = Splash::Image(reader.string(kSplashImage));
    splash.backgroundColor = Splash::Color(reader.string(kSplashColor));
    splash.headerColor = Splash::Color(reader.string(kSplashColorHeader));
    splash.footerColor = Splash::Color(reader.string(kSplashColorFooter));
    // A missing key leaves the header hidden, since boolean gives false.
    splash.showHeader = Splash::ShowHeader(reader.boolean(kSplashShowHeader));
    return splash;
}

// The metadata as it was when read: later changes to the file need a new info().
class EntryInfo : public Application::Info {
public:
    // Members are initialised in declaration order, which this list follows; the first read that
    // throws aborts construction, so no half-read info is returned.
    explicit EntryInfo(const EntryReader& reader)
        : name_(reader.locale_string("Name")),
          description_(reader.locale_string("Comment")),
          icon_path_(reader.string("Icon")),
          generic_name_(reader.locale_string("GenericName")),
          categories_(reader.string_list("Categories")),
          keywords_(reader.locale_string_list("Keywords")),
          mime_types_(reader.string_list("MimeType")),
          terminal_(reader.boolean("Terminal")),
          splash_(read_splash(reader)),
          orientations_(read_orientations(reader)),
          rotates_window_(reader.boolean(kRotatesWindow)),
          lifecycle_(reader.boolean(kLifecycle))
    {
    }

    // Returned references stay valid only as long as this info object lives.
    const std::vector<std::string>& categories() override { return categories_; }
    const std::vector<std::string>& keywords() override { return keywords_; }
    const Name& name() override { return name_; }
    const Description& description() override { return description_; }
    const IconPath& iconPath() override { return icon_path_; }
    const GenericName& genericName() override { return generic_name_; }
    const std::vector<std::string>& mimeTypes() override { return mime_types_; }
    Terminal terminal() override { return terminal_; }
    // Splash, orientations and the flags below are returned by value.
    Splash splash() override { return splash_; }
    Orientations orientations() override { return orientations_; }
    RotatesWindow rotatesWindow() override { return rotates_window_; }
    Lifecycle lifecycle() override { return lifecycle_; }

private:
    Name name_;
    Description description_;
    IconPath icon_path_;
    GenericName generic_name_;
    std::vector<std::string> categories_;
    std::vector<std::string> keywords_;
    std::vector<std::string> mime_types_;
    Terminal terminal_;
    Splash splash_;
    Orientations orientations_;
    RotatesWindow rotates_window_;
    Lifecycle lifecycle_;
};

}  // namespace

std::shared_ptr<Application::Info> read_application_info(const desktop_entry::Entry& entry)
{
    // The temporary EntryReader lasts until EntryInfo's constructor returns, while entry still
    // holds the keyfile it borrows.
    return std::make_shared<EntryInfo>(EntryReader(entry));
}

}  // namespace kestrun
}  // namespace velmor
