#include <gtest/gtest.h>

#include "naming/apple_process_detector.h"
#include "naming/process_display.h"
#include "naming_test_support.h"

namespace voltaro {
namespace {

using testing::process;

struct DisplayCase {
    std::string name;
    std::optional<std::string> bundleID;
    std::optional<std::string> displayName;
    std::string expectedDisplay;
    std::optional<std::string> expectedSubtitle;
    std::optional<std::string> expectedBundlePath;
};

class ProcessDisplayTable : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(ProcessDisplayTable, DisplayNameSubtitleAndBundle) {
    const auto& c = GetParam();
    auto p = process(42, c.name, c.bundleID);
    p.displayName = c.displayName;
    EXPECT_EQ(processDisplayName(p), c.expectedDisplay);
    EXPECT_EQ(processSubtitleText(p), c.expectedSubtitle);
    EXPECT_EQ(processAppBundlePath(p), c.expectedBundlePath);
}

const std::string kTool = "/Applications/Tool.app/Contents/MacOS/Tool";

INSTANTIATE_TEST_SUITE_P(
    Names, ProcessDisplayTable,
    ::testing::Values(
        // A stored display name is shown exactly, spaces and all.
        DisplayCase{kTool, std::nullopt, "  Shown  ", "  Shown  ", "/Applications/Tool.app",
                    "/Applications/Tool.app"},
        // Blank stored names fall through to the name rules.
        DisplayCase{kTool, std::nullopt, " \n ", "Tool", "/Applications/Tool.app",
                    "/Applications/Tool.app"},
        DisplayCase{"/Applications/Mail Tool.app/Contents/MacOS/mt", std::nullopt, std::nullopt,
                    "Mail Tool", "/Applications/Mail Tool.app", "/Applications/Mail Tool.app"},
        // The outermost bundle wins; case of ".APP" is ignored, components keep theirs.
        DisplayCase{"/Applications/Editor.APP/Contents/Frameworks/Inner.app/Contents/MacOS/inner",
                    std::nullopt, std::nullopt, "Editor", "/Applications/Editor.APP",
                    "/Applications/Editor.APP"},
        DisplayCase{"//Applications//Tool.app//Contents", std::nullopt, std::nullopt, "Tool",
                    "/Applications/Tool.app", "/Applications/Tool.app"},
        DisplayCase{"/Applications/com.example.Viewer.app/Contents/MacOS/Viewer", std::nullopt,
                    std::nullopt, "Viewer", "/Applications/com.example.Viewer.app",
                    "/Applications/com.example.Viewer.app"},
        DisplayCase{"/usr/libexec/trustd", std::nullopt, std::nullopt, "trustd",
                    "/usr/libexec/trustd", std::nullopt},
        DisplayCase{"/usr/local/bin/tool/", std::nullopt, std::nullopt, "tool",
                    "/usr/local/bin/tool/", std::nullopt},
        DisplayCase{"com.apple.WebKit.Networking", std::nullopt, std::nullopt, "Networking",
                    "com.apple.WebKit.Networking", std::nullopt},
        DisplayCase{"(anonymous)", std::nullopt, std::nullopt, "anonymous", "(anonymous)",
                    std::nullopt},
        DisplayCase{"( spaced )", std::nullopt, std::nullopt, "spaced", "( spaced )", std::nullopt},
        DisplayCase{"()", std::nullopt, std::nullopt, "()", std::nullopt, std::nullopt},
        DisplayCase{"(", std::nullopt, std::nullopt, "(", std::nullopt, std::nullopt},
        DisplayCase{"node", std::nullopt, std::nullopt, "node", std::nullopt, std::nullopt},
        DisplayCase{"node", "org.nodejs.node", std::nullopt, "node", "org.nodejs.node",
                    std::nullopt},
        DisplayCase{"node", "", std::nullopt, "node", std::nullopt, std::nullopt},
        DisplayCase{"  node  ", std::nullopt, std::nullopt, "node", std::nullopt, std::nullopt},
        DisplayCase{"org.example", std::nullopt, std::nullopt, "org.example", std::nullopt,
                    std::nullopt},
        DisplayCase{"my.app.tool", std::nullopt, std::nullopt, "my.app.tool", std::nullopt,
                    std::nullopt},
        DisplayCase{"uk.example.tool", std::nullopt, std::nullopt, "uk.example.tool", std::nullopt,
                    std::nullopt},
        DisplayCase{"COM.example..tool", std::nullopt, std::nullopt, "tool", "COM.example..tool",
                    std::nullopt},
        DisplayCase{"com.example.my tool", std::nullopt, std::nullopt, "com.example.my tool",
                    std::nullopt, std::nullopt},
        // Blank names stay as they are.
        DisplayCase{"   ", std::nullopt, std::nullopt, "   ", std::nullopt, std::nullopt},
        DisplayCase{"", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
        // A combining accent on "(" makes a different first character.
        DisplayCase{"(\u0301x)", std::nullopt, std::nullopt, "(\u0301x)", std::nullopt,
                    std::nullopt},
        DisplayCase{"(caf\u00e9)", std::nullopt, std::nullopt, "caf\u00e9", "(caf\u00e9)",
                    std::nullopt},
        DisplayCase{"/", std::nullopt, std::nullopt, "/", "/", std::nullopt},
        DisplayCase{"/Applications/.app/Contents/MacOS/x", std::nullopt, std::nullopt, ".app",
                    "/Applications/.app", "/Applications/.app"},
        DisplayCase{"\u00a0node\u2003", std::nullopt, std::nullopt, "node", std::nullopt,
                    std::nullopt}));

TEST(ProcessDisplay, ExecutablePathOnlyForAbsoluteNames) {
    EXPECT_EQ(processExecutablePath(process(1, "/bin/ls")), "/bin/ls");
    EXPECT_EQ(processExecutablePath(process(1, " /bin/ls")), std::nullopt);
    EXPECT_EQ(processAppBundlePath(process(1, "Applications/Tool.app/x")), std::nullopt);
}

TEST(ProcessDisplay, PresentationScore) {
    struct Case {
        std::int64_t pid;
        std::string name;
        std::optional<std::string> bundleID;
        int expected;
    };
    const Case cases[] = {
        {42, kTool, "com.example.tool", 34},
        {0, kTool, "com.example.tool", 33},
        {42, kTool, "", 31},
        {-5, kTool, std::nullopt, 30},
        {7, "/usr/libexec/trustd", std::nullopt, 11},
        {0, "/usr/libexec/trustd", std::nullopt, 10},
        {0, "/usr/libexec/trustd", " ", 13},
        {3, "node", "org.nodejs", 4},
        {-1000123, "Notes", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(processPresentationScore(process(c.pid, c.name, c.bundleID)), c.expected)
            << c.pid << " " << c.name;
    }
}

TEST(AppleProcessDetector, NameTableHasEveryKeyOnce) {
    const auto& names = AppleProcessDetector::systemProcessNames();
    EXPECT_EQ(names.size(), 187u);
    EXPECT_TRUE(names.contains("mdworker_shared"));
    EXPECT_TRUE(names.contains("natural_language_service"));
    EXPECT_FALSE(names.contains("mdworker shared"));
}

TEST(AppleProcessDetector, RecognisesSystemProcesses) {
    struct Case {
        std::string name;
        std::optional<std::string> bundleID;
        std::string displayName;
        bool expected;
    };
    const Case cases[] = {
        {"Thing", "COM.APPLE.thing", "Thing", true},
        {"/opt/Com.Apple.helper/run", std::nullopt, "run", true},
        {"run", std::nullopt, "com.apple.Run", true},
        {"/usr/libexec/trustd", std::nullopt, "trustd", true},
        {"/USR/BIN/Tool", std::nullopt, "Tool", true},
        {"usr/bin/tool", std::nullopt, "tool", false},
        {"/Library/Apple/System/x", std::nullopt, "x", true},
        {"/Library/Application Support/x", std::nullopt, "x", false},
        {"/Applications/Finder", std::nullopt, "Nope", true},
        {"helper", std::nullopt, "Kernel Task", true},
        {"helper", std::nullopt, "Natural Language Service", true},
        {"mdworker shared", std::nullopt, "w", true},
        {"node", "org.nodejs", "node", false},
        {"/Applications/Editor.app", "com.example.editor", "Editor", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppleProcessDetector::isAppleSystemProcess(c.name, c.bundleID, c.displayName),
                  c.expected)
            << c.name << " / " << c.displayName;
    }
}

TEST(AppleProcessDetector, EveryInstallPrefixInAnyCase) {
    // Leaf and display name are in no table, so only the path can decide.
    const char* inside[] = {
        "/usr/libexec/x1",
        "/USR/SBIN/x1",
        "/usr/bin/x1",
        "/sbin/x1",
        "/system/library/x1",
        "/System/iOSSupport/x1",
        "/SYSTEM/APPLICATIONS/x1",
        "/System/Cryptexes/x1",
        "/library/apple/x1",
    };
    for (const char* name : inside) {
        EXPECT_TRUE(AppleProcessDetector::isAppleSystemProcess(name, std::nullopt, "x1")) << name;
    }
    const char* outside[] = {
        "/usr/local/bin/x1",  "/bin/x1", "/System/Libraryx/x1", "/Library/Application/x1",
        "/System/Volumes/x1", "sbin/x1", "/usr/libexec",
    };
    for (const char* name : outside) {
        EXPECT_FALSE(AppleProcessDetector::isAppleSystemProcess(name, std::nullopt, "x1")) << name;
    }
}

TEST(AppleProcessDetector, ProcessFormUsesItsDisplayName) {
    auto p = process(5, "/opt/x/helper");
    p.displayName = "WindowServer";
    EXPECT_TRUE(isAppleSystemProcess(p));
    EXPECT_TRUE(isAppleSystemProcess(process(6, "com.apple.WebKit.Networking")));
    EXPECT_FALSE(isAppleSystemProcess(process(7, "/opt/x/helper")));
}

} // namespace
} // namespace voltaro
