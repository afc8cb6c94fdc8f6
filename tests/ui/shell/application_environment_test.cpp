/*
 * Checks which folders ApplicationEnvironment ends up with, using in-memory variables so that the
 * real process environment plays no part. The first test runs a table of variables through from()
 * and compares both roots. The second sets dataRoot by hand and follows it into databasePath,
 * which turns to HOME once that root is cleared.
 */
#include "platform/bundle_info.h"
#include "ui/shell/application_services.h"

#include <gtest/gtest.h>

namespace voltaro {
namespace {

TEST(ApplicationEnvironmentTest, FixtureFoldersReplaceTheMachinesOnlyWhenAbsolute) {
    const struct {
        std::map<std::string, std::string> variables;
        std::string sysRoot;
        // Absent, not empty: an ignored value such as "data" must leave no data root at all.
        std::optional<std::string> dataRoot;
    } cases[] = {
        {{}, "/sys", std::nullopt},
        {{{"VOLTARO_SYSFS_ROOT", "/tmp/fixture/sys"}, {"VOLTARO_DATA_ROOT", "/tmp/fixture/data"}},
         "/tmp/fixture/sys",
         "/tmp/fixture/data"},
        // Empty or relative values could point anywhere the program happens to run: ignored.
        {{{"VOLTARO_SYSFS_ROOT", ""}, {"VOLTARO_DATA_ROOT", "data"}}, "/sys", std::nullopt},
        {{{"VOLTARO_SYSFS_ROOT", "sys"}}, "/sys", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto environment = ApplicationEnvironment::from(MapEnvironment(c.variables));
        EXPECT_EQ(environment.sysRoot, c.sysRoot);
        EXPECT_EQ(environment.dataRoot, c.dataRoot);
    }
}

TEST(ApplicationEnvironmentTest, AReplacedDataFolderHoldsTheHistoryDatabase) {
    ApplicationEnvironment environment;
    environment.dataRoot = "/tmp/fixture/data";
    // The map is empty, so this path can come from dataRoot alone.
    EXPECT_EQ(environment.databasePath(MapEnvironment()),
              "/tmp/fixture/data/Voltaro/battery_history.sqlite");
    // Without one, every user keeps their own, in their state folder.
    environment.dataRoot.reset();
    EXPECT_EQ(environment.databasePath(
                  MapEnvironment(std::map<std::string, std::string>{{"HOME", "/home/ada"}})),
              "/home/ada/.local/state/Voltaro/battery_history.sqlite");
}

} // namespace
} // namespace voltaro
