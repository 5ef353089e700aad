/*
 * Checks the procedural id parser. A three-part id fills each requested out-parameter with a newly
 * allocated string and skips null ones, while any other form returns false and leaves the outputs
 * untouched.
 */
#include <velmor-kestrun/velmor-kestrun.h>

#include "test-environment.h"

TEST(AppIdParse, FillsEveryPartAskedFor)
{
    g_autofree gchar* package = nullptr;
    g_autofree gchar* application = nullptr;
    g_autofree gchar* version = nullptr;
    // The id splits at underscores, and the version keeps its dot.
    ASSERT_TRUE(velmor_kestrun_app_id_parse("pkg_app_1.2", &package, &application, &version));
    EXPECT_STREQ(package, "pkg");
    EXPECT_STREQ(application, "app");
    EXPECT_STREQ(version, "1.2");

    g_autofree gchar* only_version = nullptr;
    EXPECT_TRUE(velmor_kestrun_app_id_parse("pkg_app_1.2", nullptr, nullptr, &only_version));
    EXPECT_STREQ(only_version, "1.2");
    g_autofree gchar* only_package = nullptr;
    EXPECT_TRUE(velmor_kestrun_app_id_parse("pkg_app_1.2", &only_package, nullptr, nullptr));
    EXPECT_STREQ(only_package, "pkg");
    // With every output null the call still validates the id and returns true.
    EXPECT_TRUE(velmor_kestrun_app_id_parse("pkg_app_1.2", nullptr, nullptr, nullptr));
}

TEST(AppIdParse, WritesNothingForOtherForms)
{
    gchar untouched[] = "untouched";
    // "pkg__1" has an empty application, and "a_b_c_d" has four parts.
    for (const gchar* text : {"plain", "pkg_app", "pkg__1", "a_b_c_d", ""}) {
        SCOPED_TRACE(text);
        gchar* package = untouched;
        gchar* application = untouched;
        gchar* version = untouched;
        EXPECT_FALSE(velmor_kestrun_app_id_parse(text, &package, &application, &version));
        // Pointer equality shows a failed parse does not even reset the outputs to null.
        EXPECT_EQ(package, untouched);
        EXPECT_EQ(application, untouched);
        EXPECT_EQ(version, untouched);
    }
    EXPECT_FALSE(velmor_kestrun_app_id_parse(nullptr, nullptr, nullptr, nullptr));
}
