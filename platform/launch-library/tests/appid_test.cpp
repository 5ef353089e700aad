/*
 * Tests how AppID splits a string into package, application name and version, how ids print and
 * compare, and how find and discover turn names into ids of installed entries. The form tests need
 * no fixture. The find and discover tests use DataDirsTest, so each starts from empty data
 * directories and sees only the entries it writes. write_entry names each file after the id plus
 * .desktop, so an id is installed exactly when such a file holds a valid entry.
 */
#include <velmor-kestrun/appid.h>

#include "test-environment.h"

using test_env::DataDir;
using test_env::write_entry;
using velmor::kestrun::AppID;

namespace {

// Builds the id from its parts without parsing, so a test can expect ids that parse would reject,
// such as ones with empty parts or a name holding '_'.
AppID id(const std::string& package, const std::string& appname, const std::string& version)
{
    return AppID(AppID::Package(package), AppID::AppName(appname), AppID::Version(version));
}

}  // namespace

TEST(AppIDForm, ParsesThreeNonEmptyPartsAndJoinsThemBack)
{
    const AppID parsed = AppID::parse("com.example.pkg_editor_1.2-3");
    EXPECT_EQ(parsed.package.value(), "com.example.pkg");
    EXPECT_EQ(parsed.appname.value(), "editor");
    EXPECT_EQ(parsed.version.value(), "1.2-3");
    // The string form joins the three parts with '_' and gives back the parsed text unchanged.
    EXPECT_EQ(std::string(parsed), "com.example.pkg_editor_1.2-3");
    EXPECT_TRUE(AppID::valid("com.example.pkg_editor_1.2-3"));
}

TEST(AppIDForm, RejectsEveryOtherShape)
{
    // Each shape has fewer or more than three parts, or an empty part; parse gives an empty id for
    // every one and valid agrees.
    for (const char* text : {"", "pkg", "pkg_app", "_app_1", "pkg__1", "pkg_app_", "__", "pkg_app_1_",
                             "a_b_c_d", "_pkg_app_1"}) {
        EXPECT_TRUE(AppID::parse(text).empty()) << text;
        EXPECT_FALSE(AppID::valid(text)) << text;
    }
}

TEST(AppIDForm, PlainAndEmptyStringForms)
{
    EXPECT_EQ(std::string(AppID()), "");
    EXPECT_TRUE(AppID().empty());
    EXPECT_EQ(std::string(id("", "gedit", "")), "gedit");
    EXPECT_FALSE(id("", "gedit", "").empty());
    // An id is empty only when all three parts are empty; any one non-empty part is enough to make
    // it non-empty.
    EXPECT_FALSE(id("pkg", "", "").empty());
    EXPECT_FALSE(id("", "", "1").empty());
}

TEST(AppIDForm, EqualityComparesEveryPart)
{
    EXPECT_EQ(id("p", "a", "1"), id("p", "a", "1"));
    EXPECT_NE(id("p", "a", "1"), id("q", "a", "1"));
    EXPECT_NE(id("p", "a", "1"), id("p", "b", "1"));
    EXPECT_NE(id("p", "a", "1"), id("p", "a", "2"));
    EXPECT_FALSE(id("p", "a", "1") != id("p", "a", "1"));
}

using AppIDFind = test_env::DataDirsTest;

TEST_F(AppIDFind, FindsFullIdsAndPlainNamesOfInstalledEntries)
{
    write_entry(DataDir::User, "pkg_app_1.0");
    write_entry(DataDir::System2, "gedit");
    write_entry(DataDir::System1, "my_cool_app_1.0");

    EXPECT_EQ(AppID::find("pkg_app_1.0"), id("pkg", "app", "1.0"));
    EXPECT_EQ(AppID::find("gedit"), id("", "gedit", ""));
    // Four parts are not a packaged id, so the whole name is the application's.
    EXPECT_EQ(AppID::find("my_cool_app_1.0"), id("", "my_cool_app_1.0", ""));
    // The same package and name with a version that is not installed gives an empty id, not a near
    // match; a bare package name matches nothing.
    EXPECT_TRUE(AppID::find("pkg_app_2.0").empty());
    EXPECT_TRUE(AppID::find("pkg").empty());
    EXPECT_TRUE(AppID::find("nothing").empty());
}

using AppIDDiscover = test_env::DataDirsTest;

TEST_F(AppIDDiscover, WildcardsPickByNameAndHighestVersion)
{
    // The beta versions are spread over all three directories, so Highest compares across them.
    // The expected 1.10 beats 1.9 part by part as numbers, though it sorts lower as text.
    write_entry(DataDir::User, "pkg_beta_1.9");
    write_entry(DataDir::System1, "pkg_beta_1.10");
    write_entry(DataDir::System2, "pkg_beta_1.2");
    write_entry(DataDir::User, "pkg_gamma_3");
    write_entry(DataDir::User, "pkg_delta_7");
    write_entry(DataDir::User, "pkg_delta_10");
    write_entry(DataDir::User, "other_alpha_9");
    write_entry(DataDir::User, "pkg");
    // Not an application (no Exec): must not count as the first one.
    test_env::write_entry_file(DataDir::User, "pkg_aaa_1.desktop", "[Desktop Entry]\nName=x\n");

    using AW = AppID::ApplicationWildcard;
    using VW = AppID::VersionWildcard;
    // Among the pkg names that are applications (beta, delta, gamma), FirstInName gives beta and
    // LastInName gives gamma, each at its highest version.
    EXPECT_EQ(AppID::discover("pkg", AW::FirstInName, VW::Highest), id("pkg", "beta", "1.10"));
    EXPECT_EQ(AppID::discover("pkg", AW::LastInName, VW::Highest), id("pkg", "gamma", "3"));
    EXPECT_EQ(AppID::discover("pkg", "delta", VW::Highest), id("pkg", "delta", "10"));
    EXPECT_EQ(AppID::discover("pkg", "beta", VW::Highest), id("pkg", "beta", "1.10"));
    EXPECT_TRUE(AppID::discover("pkg", "aaa", VW::Highest).empty());
    EXPECT_TRUE(AppID::discover("nope", AW::FirstInName, VW::Highest).empty());
    // An empty package matches no entry, not even the plain one named pkg.
    EXPECT_TRUE(AppID::discover("", AW::FirstInName, VW::Highest).empty());
}

TEST_F(AppIDDiscover, ExactPartsMustBeInstalled)
{
    write_entry(DataDir::System2, "pkg_beta_1.9");
    write_entry(DataDir::User, "a_b_c_d");

    EXPECT_EQ(AppID::discover("pkg", "beta", "1.9"), id("pkg", "beta", "1.9"));
    // Exact parts are not completed: only version 1.9 is installed, so 1.10 finds nothing.
    EXPECT_TRUE(AppID::discover("pkg", "beta", "1.10").empty());
    // Parts that hold '_' would join into the four-part plain name.
    EXPECT_TRUE(AppID::discover("a_b", "c", "d").empty());
    EXPECT_TRUE(AppID::discover("", "a_b_c_d", "").empty());
    EXPECT_TRUE(AppID::discover("..", "x", "1").empty());
}
