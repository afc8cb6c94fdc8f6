/*
 * Checks reading and writing the platform profile, and where the sysfs root comes from. Tests that
 * only read use the fixtures in place, while the writing test works on a copy of the tree. write()
 * reports through its result: nullopt for success, otherwise a message to show.
 */
#include "platform/platform_profile.h"
#include "platform/sysfs_root.h"
#include "support/sys_tree_copy.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace voltaro {
namespace {

namespace fs = std::filesystem;

const fs::path kProfileFixtures = fs::path(VOLTARO_FIXTURES_DIR) / "sys";

using testing::SysTreeCopy;

constexpr const char* kProfile = "firmware/acpi/platform_profile";

TEST(PlatformProfile, TheLowPowerProfileIsQuietOnlyWhereLowPowerIsNotOffered) {
    EXPECT_EQ(PlatformProfile((kProfileFixtures / "platform-profile").string()).lowPowerProfile(),
              "low-power");
    EXPECT_EQ(
        PlatformProfile((kProfileFixtures / "platform-profile-quiet").string()).lowPowerProfile(),
        "quiet");
    const PlatformProfile missing((kProfileFixtures / "desktop-no-battery").string());
    EXPECT_FALSE(missing.exists());
    EXPECT_EQ(missing.current(), std::nullopt);
}

TEST(PlatformProfile, WritesWithoutFollowingALink) {
    SysTreeCopy tree("platform-profile");
    const PlatformProfile profile(tree.root());
    EXPECT_EQ(profile.write("low-power"), std::nullopt);
    // Reads back through the same object, which shows that current() follows the file and keeps no
    // earlier value.
    EXPECT_EQ(profile.current(), "low-power");
    EXPECT_EQ(profile.write("balanced"), std::nullopt);
    EXPECT_EQ(profile.current(), "balanced");

    const fs::path victim = fs::path(tree.root()) / "victim";
    std::ofstream(victim) << "keep";
    // The profile object already exists when the link takes the file's place, so the check has to
    // happen at each write, not at construction.
    fs::remove(tree.path(kProfile));
    fs::create_symlink(victim, tree.path(kProfile));
    EXPECT_EQ(profile.write("low-power"),
              "Refusing to write the platform profile: it is a symbolic link.");
    std::ifstream in(victim);
    // The message alone would not prove that nothing was written; the target of the link must
    // still hold its text.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

TEST(SysfsRoot, ComesFromTheVariableWhenAbsolute) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "/sys"},
        {"", "/sys"},
        {"relative/tree", "/sys"},
        {"/tmp/fixture", "/tmp/fixture"},
    };
    for (const auto& [value, expected] : cases) {
        MapEnvironment environment;
        // Leaves the variable unset for nullopt, so that absence is tested apart from a value that
        // is set but unusable. Only an absolute path replaces /sys.
        if (value) {
            environment.set("VOLTARO_SYSFS_ROOT", *value);
        }
        EXPECT_EQ(sysfsRoot(environment), expected) << value.value_or("(absent)");
    }
}

} // namespace
} // namespace voltaro
