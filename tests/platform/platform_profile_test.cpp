#include "platform/platform_profile.h"
#include "platform/sysfs_root.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace voltaro {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(VOLTARO_FIXTURES_DIR) / "sys";

// A writable copy of a fixture tree, removed at the end of the test.
class TreeCopy {
public:
    explicit TreeCopy(const std::string& fixture) {
        std::string pattern = (fs::temp_directory_path() / "voltaro-profile-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        fs::copy(kFixtures / fixture, root_, fs::copy_options::recursive);
    }
    ~TreeCopy() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    std::string root() const { return root_.string(); }
    fs::path file(const std::string& name) const { return root_ / "firmware" / "acpi" / name; }
    void set(const std::string& name, const std::string& text) const {
        std::ofstream(file(name)) << text << '\n';
    }

private:
    fs::path root_;
};

TEST(PlatformProfile, TheLowPowerProfileIsQuietOnlyWhereLowPowerIsNotOffered) {
    EXPECT_EQ(PlatformProfile((kFixtures / "platform-profile").string()).lowPowerProfile(),
              "low-power");
    EXPECT_EQ(PlatformProfile((kFixtures / "platform-profile-quiet").string()).lowPowerProfile(),
              "quiet");
    const PlatformProfile missing((kFixtures / "desktop-no-battery").string());
    EXPECT_FALSE(missing.exists());
    EXPECT_EQ(missing.current(), std::nullopt);
}

TEST(PlatformProfile, WritesWithoutFollowingALink) {
    TreeCopy tree("platform-profile");
    const PlatformProfile profile(tree.root());
    EXPECT_EQ(profile.write("low-power"), std::nullopt);
    EXPECT_EQ(profile.current(), "low-power");
    EXPECT_EQ(profile.write("balanced"), std::nullopt);
    EXPECT_EQ(profile.current(), "balanced");

    const fs::path victim = fs::path(tree.root()) / "victim";
    std::ofstream(victim) << "keep";
    fs::remove(tree.file("platform_profile"));
    fs::create_symlink(victim, tree.file("platform_profile"));
    EXPECT_EQ(profile.write("low-power"),
              "Refusing to write the platform profile: it is a symbolic link.");
    std::ifstream in(victim);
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
        if (value) {
            environment.set("VOLTARO_SYSFS_ROOT", *value);
        }
        EXPECT_EQ(sysfsRoot(environment), expected) << value.value_or("(absent)");
    }
}

} // namespace
} // namespace voltaro
