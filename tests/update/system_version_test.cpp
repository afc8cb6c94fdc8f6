/*
 * Checks how a kernel release text is cut down to three numbers and how the reader finds that text
 * under a given root.
 */
#include "update/system_version.h"

#include <gtest/gtest.h>

namespace voltaro {
namespace {

TEST(OperatingSystemVersionTest, ReadsTheLeadingNumbers) {
    // Missing parts become 0 and a fourth number is dropped. A first number too large to hold
    // gives all zeros, even though valid parts follow it.
    const std::pair<const char*, OperatingSystemVersion> cases[] = {
        {"6.1.0-18-amd64\n", {6, 1, 0}},
        {"5.15.153.1-microsoft-standard-WSL2", {5, 15, 153}},
        {"6.8", {6, 8, 0}},
        {"14", {14, 0, 0}},
        {"", {0, 0, 0}},
        {"garbage", {0, 0, 0}},
        {"99999999999.1.2", {0, 0, 0}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(OperatingSystemVersion::fromReleaseText(text), expected) << text;
    }
    EXPECT_EQ((OperatingSystemVersion{14, 5, 0}).text(), "14.5.0");
}

TEST(KernelSystemVersionReaderTest, ReadsOsReleaseUnderItsRoot) {
    const std::string root = std::string(VOLTARO_FIXTURES_DIR) + "/update/proc";
    EXPECT_EQ(KernelSystemVersionReader(root).current(), (OperatingSystemVersion{6, 1, 0}));
    // An unreadable root yields the zero version instead of an error.
    EXPECT_EQ(KernelSystemVersionReader(root + "/missing").current(), OperatingSystemVersion{});
}

} // namespace
} // namespace voltaro
