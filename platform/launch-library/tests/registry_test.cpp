/*
 * Checks that getDefault hands back one shared Registry, and that installedApps collects desktop
 * entries across the data directories once per id, sorted by id, with the user directory's entry
 * preferred.
 */
#include <velmor-kestrun/application-info.h>
#include <velmor-kestrun/registry.h>

#include "test-environment.h"

using test_env::DataDir;
using test_env::write_entry;
using test_env::write_entry_file;
using testing::ElementsAre;
using velmor::kestrun::AppID;
using velmor::kestrun::Registry;

namespace {

std::vector<std::string> ids_of(const std::list<std::shared_ptr<velmor::kestrun::Application>>& apps)
{
    std::vector<std::string> ids;
    for (const auto& app : apps)
        ids.push_back(app->appId());
    return ids;
}

}  // namespace

TEST(RegistryDefault, IsOneSharedInstance)
{
    const auto first = Registry::getDefault();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, Registry::getDefault());
    // A Registry made directly is a separate object from the shared one.
    EXPECT_NE(std::make_shared<Registry>(), first);
}

using InstalledApps = test_env::DataDirsTest;

TEST_F(InstalledApps, EveryVettedEntryOnceSortedById)
{
    write_entry(DataDir::System2, "zeta");
    // pkg_app_1 exists in three directories. The noexec entry has no Exec and readme.txt lacks the
    // .desktop suffix, so neither should be listed.
    write_entry_file(DataDir::System1, "pkg_app_1.desktop", test_env::entry_text("system"));
    write_entry_file(DataDir::User, "pkg_app_1.desktop", test_env::entry_text("user"));
    write_entry(DataDir::System2, "pkg_app_1");
    write_entry(DataDir::User, "alpha");
    write_entry(DataDir::System1, "Beta");
    write_entry_file(DataDir::User, "noexec.desktop", "[Desktop Entry]\nName=x\n");
    write_entry_file(DataDir::User, "readme.txt", test_env::entry_text("readme"));

    const auto apps = Registry::installedApps();
    // The order is by byte value, so "Beta" comes before "alpha".
    EXPECT_THAT(ids_of(apps), ElementsAre("Beta", "alpha", "pkg_app_1", "zeta"));
    EXPECT_EQ(std::next(apps.begin(), 2)->get()->appId(), AppID::parse("pkg_app_1"));
    // Name "user" shows that the user directory's copy won over both system copies.
    EXPECT_EQ(std::next(apps.begin(), 2)->get()->info()->name().value(), "user");
    // A Registry of its own lists the same applications as the shared one.
    EXPECT_THAT(ids_of(Registry::installedApps(std::make_shared<Registry>())), ids_of(apps));
}

TEST_F(InstalledApps, NoneWhenNothingIsInstalled)
{
    EXPECT_TRUE(Registry::installedApps().empty());
}
