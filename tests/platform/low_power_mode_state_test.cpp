/*
 * Checks when the platform profile counts as low-power mode. Each case lays out the profile file
 * and the list of choices in a temporary tree standing in for sysfs, then asks a newly built
 * reader, so no case can see an answer left from another.
 */
#include "platform/low_power_mode_state.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace voltaro {
namespace {

namespace fs = std::filesystem;

class LowPowerModeStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "voltaro-lowpower-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        // An ofstream creates a file but not its folders, so write() depends on this.
        fs::create_directories(root_ / "firmware/acpi");
    }
    void TearDown() override { fs::remove_all(root_); }

    void write(const std::string& name, const std::string& text) {
        std::ofstream(root_ / "firmware/acpi" / name) << text;
    }
    bool enabled() const {
        return PlatformProfileLowPowerModeState(root_.string()).isLowPowerModeEnabled();
    }

    fs::path root_;
};

TEST_F(LowPowerModeStateTest, ReadsThePlatformProfile) {
    struct Case {
        // nullopt leaves the file out altogether. "quiet" counts as low power unless the choices
        // offer "low-power" too; with no list of choices it counts.
        std::optional<std::string> profile;
        std::optional<std::string> choices;
        bool expected;
    };
    for (const auto& c : {
             Case{"low-power\n", "low-power balanced performance\n", true},
             Case{"balanced\n", "low-power balanced performance\n", false},
             // Machines without a low-power profile offer "quiet" instead.
             Case{"quiet\n", "quiet balanced performance\n", true},
             Case{"quiet\n", "low-power quiet balanced\n", false},
             Case{"quiet\n", std::nullopt, true},
             Case{std::nullopt, std::nullopt, false},
         }) {
        // Both files go before each case, or one without choices would read the list of the case
        // before. Removing a file that is not there is no error.
        fs::remove(root_ / "firmware/acpi/platform_profile");
        fs::remove(root_ / "firmware/acpi/platform_profile_choices");
        if (c.profile) {
            write("platform_profile", *c.profile);
        }
        if (c.choices) {
            write("platform_profile_choices", *c.choices);
        }
        EXPECT_EQ(enabled(), c.expected) << c.profile.value_or("<none>");
    }
}

} // namespace
} // namespace voltaro
