/*
 * Pins down how a process row is shown and when it counts as part of the system, mainly through
 * tables of inputs and expected results. The first part runs a raw name, a bundle identifier and a
 * stored display name through the functions for display name, subtitle, bundle path and
 * presentation score. The second part tests the system check in two forms: the detector, which
 * judges strings alone, and the function taking a whole row, which also looks at the stored
 * display name and the parent pid.
 */
#include <gtest/gtest.h>

#include "naming/apple_process_detector.h"
#include "naming/process_display.h"
#include "naming_test_support.h"

namespace voltaro {
namespace {

using testing::process;

// An absent value and an empty string are different cases here, both as input and as result: an
// expected nullopt means that the function returns no value at all.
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
    // A stored display name that is not blank wins unchanged. Otherwise the raw name is trimmed
    // and shortened: a path inside a bundle gives the bundle's name without its suffix, another
    // path gives its last component, and enclosing parentheses are dropped unless nothing would be
    // left, as with "()".
    EXPECT_EQ(processDisplayName(p), c.expectedDisplay);
    // The subtitle says where the shown name came from. A path inside a bundle gives the bundle's
    // path, another absolute path is given whole, and a row with a bundle identifier that is not
    // empty gives that identifier. A shortened name gives the raw one, so "(anonymous)" appears
    // under "anonymous". A plain name that is shown unshortened has no subtitle, and trimming does
    // not count as shortening: "  node  " gives none.
    EXPECT_EQ(processSubtitleText(p), c.expectedSubtitle);
    // The path is cut after the outermost bundle folder and doubled slashes collapse, so
    // "//Applications//Tool.app//Contents" gives "/Applications/Tool.app". A folder named just
    // ".app" still counts as a bundle, but keeps ".app" as its display name because removing the
    // suffix would leave nothing.
    EXPECT_EQ(processAppBundlePath(p), c.expectedBundlePath);
}

const std::string kTool = "/Applications/Tool.app/Contents/MacOS/Tool";

// Dotted names are cut to their last part when they look like a reverse domain name:
// "com.apple.WebKit.Networking" gives "Networking", and "COM.example..tool" shows that case and
// empty parts do not matter. The rows that stay whole mark the limits: "org.example" has too few
// parts, "uk.example.tool" and "my.app.tool" start with other prefixes, and "com.example.my tool"
// contains a space. No name generator is given, so cases are numbered by position and an inserted
// row shifts the numbers after it.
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
    // Unlike the display name, the path is not trimmed first: with a leading space the name does
    // not start with a slash and is no path.
    EXPECT_EQ(processExecutablePath(process(1, " /bin/ls")), std::nullopt);
    // A relative path gives no bundle path either, even though it contains an ".app" folder.
    EXPECT_EQ(processAppBundlePath(process(1, "Applications/Tool.app/x")), std::nullopt);
}

TEST(ProcessDisplay, PresentationScore) {
    struct Case {
        std::int64_t pid;
        std::string name;
        std::optional<std::string> bundleID;
        int expected;
    };
    // The score is a sum: 30 for a path inside an application bundle or 10 for another absolute
    // path, 3 for a bundle identifier that is not empty, and 1 for a positive pid. The first row
    // gives 30 + 3 + 1 = 34. An identifier of a single space still counts, 10 + 3 = 13, while an
    // empty one adds nothing, 30 + 1 = 31.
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

// The false rows matter as much as the true ones. "systemdesk" and "kworkerbee" show that sharing
// a prefix with a system name is not enough, and "gnome-terminal" beside "gnome-shell" shows that
// names of one family can differ. In "/usr/sbin" the folder does not decide: sshd is the system's,
// dockerd is not.
TEST(AppleProcessDetector, RealLinuxProcessesBothWays) {
    struct Case {
        std::string name;
        bool system;
    };
    // Names as the process table gives them: the executable's path where it can be read, the
    // kernel's 15-byte command name otherwise (root daemons seen by a user, kernel threads).
    const Case cases[] = {
        // The system's: daemons, session services and kernel threads.
        {"/usr/lib/systemd/systemd", true},
        {"/usr/lib/systemd/systemd-logind", true},
        {"/lib/systemd/systemd-udevd", true},
        {"/usr/libexec/gsd-power", true},
        {"/usr/libexec/xdg-desktop-portal-gnome", true},
        {"/usr/lib/xorg/Xorg", true},
        {"/usr/bin/gnome-shell", true},
        {"/usr/bin/Xwayland", true},
        {"/usr/bin/pipewire", true},
        {"/usr/bin/pipewire-pulse", true},
        {"/usr/bin/wireplumber", true},
        {"/usr/bin/pulseaudio", true},
        {"/usr/bin/dbus-daemon", true},
        {"/usr/bin/kwin_wayland", true},
        {"/usr/bin/plasmashell", true},
        {"/usr/sbin/NetworkManager", true},
        {"/usr/sbin/cron", true},
        {"/usr/sbin/sshd", true},
        {"/usr/sbin/gdm3", true},
        {"systemd", true},
        {"systemd-journal", true}, // systemd-journald, cut to 15 bytes
        {"systemd-timesyn", true},
        {"NetworkManager", true},
        {"polkitd", true},
        {"accounts-daemon", true},
        {"power-profiles-", true}, // power-profiles-daemon, cut
        {"gnome-session-b", true}, // gnome-session-binary, cut
        {"gdm-session-wor", true},
        {"wpa_supplicant", true},
        {"udisksd", true},
        {"cupsd", true},
        {"(sd-pam)", true},
        {"kthreadd", true},
        {"kworker/0:1H-kblockd", true},
        {"kworker/u16:3-events_unbound", true},
        {"ksoftirqd/3", true},
        {"migration/0", true},
        {"rcu_preempt", true},
        {"irq/125-iwlwifi", true},
        {"jbd2/nvme0n1p2-8", true},
        {"kswapd0", true},
        // The user's own work: shells, interpreters, editors, browsers, tools and services the
        // user installed, wherever they are installed.
        {"/usr/bin/bash", false},
        {"/bin/bash", false},
        {"/usr/bin/zsh", false},
        {"/usr/bin/python3.11", false},
        {"/usr/bin/node", false},
        {"/usr/bin/perl", false},
        {"/usr/bin/vim.basic", false},
        {"/usr/bin/emacs-gtk", false},
        {"/usr/share/code/code", false},
        {"/usr/lib/firefox-esr/firefox-esr", false},
        {"/opt/google/chrome/chrome", false},
        {"/usr/bin/gnome-terminal", false},
        {"/usr/bin/make", false},
        {"/usr/bin/ssh", false},
        {"/usr/sbin/dockerd", false},
        {"/usr/bin/containerd", false},
        {"/usr/bin/rsync", false},
        {"/sbin/mkfs.ext4", false},
        {"/home/ann/bin/render", false},
        {"/usr/local/bin/ollama", false},
        {"bash", false},
        {"python3", false},
        {"firefox-esr", false},
        {"usr/bin/tool", false},
        {"systemdesk", false},
        {"kworkerbee", false},
    };
    for (const auto& c : cases) {
        // The leaf is passed as the display name. Without a slash find_last_of returns npos, and
        // npos + 1 wraps to 0, so the whole name is used. Kernel threads have slashes that are no
        // path: "migration/0" gives the leaf "0", so such rows have to be recognised from the full
        // name.
        const std::string leaf = c.name.substr(c.name.find_last_of('/') + 1);
        EXPECT_EQ(AppleProcessDetector::isAppleSystemProcess(c.name, std::nullopt, leaf), c.system)
            << c.name;
    }
}

TEST(AppleProcessDetector, BundleIdentifierAndDisplayNameAlsoDecide) {
    struct Case {
        std::string name;
        std::optional<std::string> bundleID;
        std::string displayName;
        bool expected;
    };
    // One input is enough to decide: the identifier in the first row, a folder of the path in the
    // second, the display name in the third. The com.apple prefix is matched in any case.
    const Case cases[] = {
        {"Thing", "COM.APPLE.thing", "Thing", true},
        {"/opt/Com.Apple.helper/run", std::nullopt, "run", true},
        {"run", std::nullopt, "com.apple.Run", true},
        // The folded system row itself.
        {std::string(AppleProcessDetector::systemProcessesRowName),
         std::string(AppleProcessDetector::systemProcessesBundleID),
         std::string(AppleProcessDetector::systemProcessesRowName), true},
        {"/opt/x/helper", std::nullopt, "Xwayland", true},
        {"/opt/x/helper", std::nullopt, "gsd-color", true},
        {"node", "org.nodejs", "node", false},
        // A display name is never a command name, so it is not taken as cut.
        {"/opt/x/helper", std::nullopt, "gnome-session-b", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppleProcessDetector::isAppleSystemProcess(c.name, c.bundleID, c.displayName),
                  c.expected)
            << c.name << " / " << c.displayName;
    }
}

TEST(AppleProcessDetector, SystemOnlyFoldersInAnyCase) {
    // Leaf and display name are in no table, so only the path can decide.
    const char* inside[] = {
        "/usr/lib/systemd/x1", "/lib/systemd/x1",  "/usr/libexec/x1",
        "/USR/LIBEXEC/x1",     "/usr/lib/xorg/x1",
    };
    for (const char* name : inside) {
        EXPECT_TRUE(AppleProcessDetector::isAppleSystemProcess(name, std::nullopt, "x1")) << name;
    }
    // The near misses: "/usr/libexec" is the folder itself and not something inside it,
    // "/usr/lib/systemdx" merely begins like a system folder, and "usr/libexec/x1" is not
    // absolute. The general program folders prove nothing about what they hold, so they are here
    // as well.
    const char* outside[] = {
        "/usr/bin/x1",          "/bin/x1",        "/usr/sbin/x1", "/sbin/x1",
        "/usr/local/bin/x1",    "/usr/lib/x1",    "/usr/libexec", "/System/Library/x1",
        "/usr/lib/systemdx/x1", "usr/libexec/x1",
    };
    for (const char* name : outside) {
        EXPECT_FALSE(AppleProcessDetector::isAppleSystemProcess(name, std::nullopt, "x1")) << name;
    }
}

TEST(AppleProcessDetector, ProcessFormKnowsKernelThreadsByTheirParent) {
    // The stored display name reaches the detector: "Xorg" makes this row a system process, while
    // the same path without a display name, tested below, is not one.
    auto p = process(5, "/opt/x/helper");
    p.displayName = "Xorg";
    EXPECT_TRUE(isAppleSystemProcess(p));
    EXPECT_TRUE(isAppleSystemProcess(process(6, "com.apple.WebKit.Networking")));
    EXPECT_FALSE(isAppleSystemProcess(process(7, "/opt/x/helper")));
    // A kernel thread of a driver whose name is in no table.
    EXPECT_TRUE(isAppleSystemProcess(process(2, "kthreadd")));
    // On Linux pid 2 is kthreadd, the parent of kernel threads, so a bare name with parent 2 is
    // accepted without being in a table. The same name under parent 1 is not.
    EXPECT_TRUE(isAppleSystemProcess(process(812, "i915_flip", std::nullopt, 2)));
    EXPECT_FALSE(isAppleSystemProcess(process(813, "i915_flip", std::nullopt, 1)));
    // A program started by a kernel thread has an executable, and is not one.
    EXPECT_FALSE(isAppleSystemProcess(process(814, "/usr/bin/bash", std::nullopt, 2)));
}

} // namespace
} // namespace voltaro
