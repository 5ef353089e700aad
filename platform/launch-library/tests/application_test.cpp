/*
 * Tests creating an Application from an AppID and a registry, the errors that creation and
 * metadata reads raise, and how info() maps each desktop-entry key. Each test writes entries into
 * empty data directories and then goes through AppID::find and Application::create, as a caller
 * would. error_of runs a callable and yields the text of the error it raises, so exact messages
 * can be compared. Some tests set LANGUAGE around info() to pick translated keys. One test counts
 * file accesses with inotify to show that lookup, creation and metadata share a single read of the
 * entry.
 */
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <velmor-kestrun/application-info.h>
#include <velmor-kestrun/registry.h>

#include "test-environment.h"

using test_env::DataDir;
using test_env::error_of;
using test_env::write_entry;
using testing::ElementsAre;
using testing::HasSubstr;
using velmor::kestrun::AppID;
using velmor::kestrun::Application;
using velmor::kestrun::Registry;

namespace {

// find gives an empty id for a name that is not installed, and create rejects that empty id with
// its own message.
std::shared_ptr<Application> app(const std::string& name)
{
    return Application::create(AppID::find(name), Registry::getDefault());
}

}  // namespace

using ApplicationCreate = test_env::DataDirsTest;

TEST_F(ApplicationCreate, NamesWhyItCannotMakeAnApplication)
{
    write_entry(DataDir::User, "pkg_app_1");
    const auto registry = Registry::getDefault();

    // An empty id, an id that is not installed and an id with characters no entry name can hold
    // each get a distinct message.
    EXPECT_EQ(error_of([&] { Application::create(AppID(), registry); }), "Empty application id");
    EXPECT_EQ(error_of([&] { Application::create(AppID::parse("pkg_app_2"), registry); }),
              "Application 'pkg_app_2' is not installed");
    // The newline in the invalid name appears escaped as \x0a, so the message stays on one line.
    EXPECT_EQ(error_of([&] {
                  Application::create(AppID(AppID::Package(), AppID::AppName("../x\n"), AppID::Version()),
                                      registry);
              }),
              "Invalid application id '../x\\x0a'");
    // The name of a packaged entry given as a plain id is not that application.
    EXPECT_THAT(error_of([&] {
                    Application::create(
                        AppID(AppID::Package(), AppID::AppName("pkg_app_1"), AppID::Version()), registry);
                }),
                HasSubstr("is not installed"));
}

TEST_F(ApplicationCreate, KeepsTheIdAndAcceptsAPrivateOrNoRegistry)
{
    write_entry(DataDir::System1, "pkg_app_1");
    const AppID id = AppID::parse("pkg_app_1");

    // The id is kept as given whether the default registry, a fresh private one or no registry is
    // passed.
    EXPECT_EQ(Application::create(id, Registry::getDefault())->appId(), id);
    EXPECT_EQ(Application::create(id, std::make_shared<Registry>())->appId(), id);
    EXPECT_EQ(Application::create(id, nullptr)->appId(), id);
}

using ApplicationInfo = test_env::DataDirsTest;

TEST_F(ApplicationInfo, ReadsEveryField)
{
    // One entry that sets every key info() reads. List values end in ';', as desktop entries write
    // them.
    write_entry(DataDir::User, "pkg_full_1",
                "Comment=Does everything\n"
                "Icon=/opt/full/icon.png\n"
                "GenericName=Everything Tool\n"
                "Categories=Utility;Development;\n"
                "Keywords=all;every;\n"
                "MimeType=text/plain;image/png;\n"
                "Terminal=true\n"
                "X-Velmor-Splash-Title=Starting Full\n"
                "X-Velmor-Splash-Image=/opt/full/splash.svg\n"
                "X-Velmor-Splash-Color=#101010\n"
                "X-Velmor-Splash-Color-Header=#202020\n"
                "X-Velmor-Splash-Color-Footer=#303030\n"
                "X-Velmor-Splash-Show-Header=true\n"
                "X-Velmor-Supported-Orientations=portrait;inverted-landscape;\n"
                "X-Velmor-Rotates-Window=true\n"
                "X-Velmor-Lifecycle=true\n");
    const auto info = app("pkg_full_1")->info();

    // The name is pkg_full_1 because write_entry writes Name=<name> into the entry.
    EXPECT_EQ(info->name().value(), "pkg_full_1");
    EXPECT_EQ(info->description().value(), "Does everything");
    EXPECT_EQ(info->iconPath().value(), "/opt/full/icon.png");
    EXPECT_EQ(info->genericName().value(), "Everything Tool");
    // The trailing ';' of each list yields no empty last element.
    EXPECT_THAT(info->categories(), ElementsAre("Utility", "Development"));
    EXPECT_THAT(info->keywords(), ElementsAre("all", "every"));
    EXPECT_THAT(info->mimeTypes(), ElementsAre("text/plain", "image/png"));
    EXPECT_TRUE(info->terminal().value());
    const auto splash = info->splash();
    EXPECT_EQ(splash.title.value(), "Starting Full");
    EXPECT_EQ(splash.image.value(), "/opt/full/splash.svg");
    EXPECT_EQ(splash.backgroundColor.value(), "#101010");
    EXPECT_EQ(splash.headerColor.value(), "#202020");
    EXPECT_EQ(splash.footerColor.value(), "#303030");
    EXPECT_TRUE(splash.showHeader.value());
    const auto orientations = info->orientations();
    // Only the two listed orientations are true; landscape and inverted portrait stay false.
    EXPECT_TRUE(orientations.portrait);
    EXPECT_FALSE(orientations.landscape);
    EXPECT_FALSE(orientations.invertedPortrait);
    EXPECT_TRUE(orientations.invertedLandscape);
    EXPECT_TRUE(info->rotatesWindow().value());
    EXPECT_TRUE(info->lifecycle().value());
}

TEST_F(ApplicationInfo, AbsentKeysGiveEmptyAndFalse)
{
    // Written by hand so the entry has no Name key at all; Exec alone makes it an application.
    test_env::write_entry_file(DataDir::User, "bare.desktop", "[Desktop Entry]\nExec=bare\n");
    const auto info = app("bare")->info();

    // An absent string gives an empty value, an absent boolean gives false and an absent list is
    // empty; none of them throws.
    EXPECT_EQ(info->name().value(), "");
    EXPECT_EQ(info->description().value(), "");
    EXPECT_EQ(info->iconPath().value(), "");
    EXPECT_EQ(info->genericName().value(), "");
    EXPECT_TRUE(info->categories().empty());
    EXPECT_TRUE(info->keywords().empty());
    EXPECT_TRUE(info->mimeTypes().empty());
    EXPECT_FALSE(info->terminal().value());
    const auto splash = info->splash();
    EXPECT_EQ(splash.title.value(), "");
    EXPECT_EQ(splash.image.value(), "");
    EXPECT_EQ(splash.backgroundColor.value(), "");
    EXPECT_EQ(splash.headerColor.value(), "");
    EXPECT_EQ(splash.footerColor.value(), "");
    EXPECT_FALSE(splash.showHeader.value());
    const auto orientations = info->orientations();
    EXPECT_FALSE(orientations.portrait || orientations.landscape || orientations.invertedPortrait
                 || orientations.invertedLandscape);
    EXPECT_FALSE(info->rotatesWindow().value());
    EXPECT_FALSE(info->lifecycle().value());
}

TEST_F(ApplicationInfo, TranslatedStringsFollowTheLanguage)
{
    // Name has only a de translation, and Keywords[de] replaces the untranslated list rather than
    // adding to it. Icon[de] is present to show that the icon is not chosen by language.
    write_entry(DataDir::User, "localized",
                "Name[de]=Lokal\nComment=Plain\nComment[de]=Schlicht\nKeywords=a;\nKeywords[de]=b;\n"
                "Icon[de]=not-this-one\nIcon=icon\n");
    // LANGUAGE is set only around info(), which reads the entry when called. It is unset
    // afterwards so later tests read untranslated keys.
    setenv("LANGUAGE", "de", 1);
    const auto info = app("localized")->info();
    unsetenv("LANGUAGE");

    EXPECT_EQ(info->name().value(), "Lokal");
    EXPECT_EQ(info->description().value(), "Schlicht");
    EXPECT_THAT(info->keywords(), ElementsAre("b"));
    EXPECT_EQ(info->iconPath().value(), "icon");
}

TEST_F(ApplicationInfo, MalformedValuesThrowNamingKeyAndFile)
{
    const char* const boolean_keys[] = {"Terminal", "X-Velmor-Splash-Show-Header", "X-Velmor-Rotates-Window",
                                        "X-Velmor-Lifecycle"};
    for (const char* key : boolean_keys) {
        SCOPED_TRACE(key);
        // The same bad.desktop is rewritten for each key, so each round's file holds only that one
        // malformed boolean.
        const std::string path = write_entry(DataDir::User, "bad", std::string(key) + "=maybe\n");
        const std::string error = error_of([] { app("bad")->info(); });
        // The message must quote the key and name the file's path.
        EXPECT_THAT(error, HasSubstr(std::string("'") + key + "'"));
        EXPECT_THAT(error, HasSubstr(path));
    }

    // A broken escape, in the key itself or in the translation the language picks.
    const char* const localised_keys[] = {"Name", "Comment", "GenericName", "X-Velmor-Splash-Title",
                                          "Keywords"};
    setenv("LANGUAGE", "de", 1);
    for (const char* key : localised_keys) {
        for (const std::string& variant : {std::string(key), std::string(key) + "[de]"}) {
            SCOPED_TRACE(variant);
            // Written by hand so the broken key stands alone, without write_entry's Name line.
            // With LANGUAGE=de, the [de] variant is the one read, so its broken escape must be
            // reported as well.
            const std::string path = test_env::write_entry_file(
                DataDir::User, "bad.desktop", "[Desktop Entry]\nExec=true\n" + variant + "=a\\qb;\n");
            const std::string error = error_of([] { app("bad")->info(); });
            EXPECT_THAT(error, HasSubstr("'" + variant + "'"));
            EXPECT_THAT(error, HasSubstr(path));
        }
    }
    unsetenv("LANGUAGE");

    // An unknown orientation name must appear in the message next to the key and the path.
    const std::string path =
        write_entry(DataDir::User, "bad", "X-Velmor-Supported-Orientations=portrait;sideways;\n");
    const std::string error = error_of([] { app("bad")->info(); });
    EXPECT_THAT(error, HasSubstr("'X-Velmor-Supported-Orientations'"));
    EXPECT_THAT(error, HasSubstr("sideways"));
    EXPECT_THAT(error, HasSubstr(path));
}

TEST_F(ApplicationInfo, ReadsTheEntryAsItIsNow)
{
    const std::string path = write_entry(DataDir::User, "changing");
    const auto application = app("changing");
    // The application is created before the file is rewritten. info() shows the new Name, so it
    // reads the file at call time, not at creation.
    test_env::write_entry_file(DataDir::User, "changing.desktop", test_env::entry_text("renamed"));
    EXPECT_EQ(application->info()->name().value(), "renamed");

    ASSERT_EQ(unlink(path.c_str()), 0);
    // Once the file is gone, info() reports the id as no longer installed instead of returning old
    // data.
    EXPECT_EQ(error_of([&] { application->info(); }), "Application 'changing' is no longer installed");
}

TEST_F(ApplicationInfo, LookupCreationAndMetadataReadTheEntryOnce)
{
    const std::string path = write_entry(DataDir::User, "once");
    // A file changed in the current clock tick is read afresh every time.
    g_usleep(50 * 1000);
    // IN_NONBLOCK lets the read loop below end as soon as no events remain.
    const int events = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(events, 0);
    // Opens and closes between the reads keep the reads from merging into one event.
    ASSERT_GE(inotify_add_watch(events, path.c_str(), IN_OPEN | IN_ACCESS | IN_CLOSE), 0);

    // What app-info does: find the id, make the application, read its metadata.
    EXPECT_EQ(app("once")->info()->name().value(), "once");
    int reads = 0;
    alignas(inotify_event) char buffer[4096];
    // Walks the buffer record by record: each record is an inotify_event header followed by len
    // bytes of name. Only IN_ACCESS records are counted as reads.
    for (ssize_t n; (n = read(events, buffer, sizeof buffer)) > 0;)
        for (char* at = buffer; at < buffer + n;
             at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len)
            reads += (reinterpret_cast<inotify_event*>(at)->mask & IN_ACCESS) != 0;
    close(events);
    // Finding, creating and reading the metadata together must access the file exactly once.
    EXPECT_EQ(reads, 1);

    // The same size written at once after: read anew, not the kept copy.
    test_env::write_entry_file(DataDir::User, "once.desktop", test_env::entry_text("ONCE"));
    // "once" and "ONCE" both have four letters, so the rewritten file has the same size. It is
    // written right away, yet info() must show the new Name.
    EXPECT_EQ(app("once")->info()->name().value(), "ONCE");
}

TEST_F(ApplicationInfo, ThrowsWhenTheEntryBecameUnreadable)
{
    if (!test_env::permissions_are_enforced())
        GTEST_SKIP() << "chmod 000 does not stop reads for this user (root): nothing to test";
    const std::string path = write_entry(DataDir::User, "locked");
    const auto application = app("locked");
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    // With mode 0 set after creation, info() must throw rather than return anything.
    EXPECT_THROW(application->info(), std::runtime_error);
}
