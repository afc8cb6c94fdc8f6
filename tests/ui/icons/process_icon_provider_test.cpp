/*
 * Checks how an icon is chosen, cached and drawn for a process, with FakeIconPlatform supplying
 * the applications, files and colours. The tests go from the cache key and the chain of sources,
 * through the image cache and the drawn letter and system icons, to picking the one process whose
 * icon stands for a group. Many of them rely on the key leaving out the pid: processes with equal
 * names and identifiers share one answer. Lookups are counted through the platform's log and load
 * counter, so a cached answer shows as a count that does not move.
 */
#include "ui/icons/process_icon_provider.h"

#include "ui/icons/fake_icon_platform.h"
#include "ui/support/ui_test_support.h"

#include <gtest/gtest.h>

#include <limits>

namespace voltaro {
namespace {

using uitest::FakeIconPlatform;

// Sets only the fields the icon code is tested on; name may be a full path or a bare word, and the
// difference matters to the key and to the chain.
ProcessDrain process(std::int64_t pid, std::string name, std::optional<std::string> bundleID = {},
                     std::optional<std::string> displayName = {}) {
    ProcessDrain drain;
    drain.pid = pid;
    drain.name = std::move(name);
    drain.bundleID = std::move(bundleID);
    drain.displayName = std::move(displayName);
    return drain;
}

// A fresh platform and provider for each test, so no cache carries over. The platform must be
// declared first, because members are initialised in order and the provider is built from it.
struct Provider {
    std::shared_ptr<FakeIconPlatform> platform = std::make_shared<FakeIconPlatform>();
    ProcessIconProvider provider{platform, [] {
                                     ProcessIconProvider::Options options;
                                     // The provider is told that the test's thread is not the main
                                     // thread, whatever thread the test really runs on.
                                     options.isMainThread = [] { return false; };
                                     return options;
                                 }()};
};

TEST(ProcessIconProvider, CacheKeyJoinsIntegerSizeBundleDisplayNameAndAbsoluteName) {
    const ProcessDrain mail =
        process(7, "/apps/Mail.app/Contents/bin/Mail", "org.example.mail", "Mail");
    EXPECT_EQ(ProcessIconProvider::cacheKeyString(mail, 32),
              "32::org.example.mail::Mail::/apps/Mail.app/Contents/bin/Mail");
    // With only a bare name, the bundle part is empty, the display name falls back to the name,
    // and the last part is empty because `node` is not an absolute path. That gives
    // `32::::node::`, with the separators kept around the empty parts.
    const ProcessDrain node = process(9, "node");
    // Sizes are cut toward zero, so 32.9 gives 32, 31.9 gives 31 and -2.5 gives -2. Not-a-number,
    // infinity and a value too large for an integer all give 0.
    const struct {
        double size;
        const char* key;
    } cases[] = {
        {32.0, "32::::node::"},
        {32.9, "32::::node::"},
        {31.9, "31::::node::"},
        {0, "0::::node::"},
        {-2.5, "-2::::node::"},
        {std::numeric_limits<double>::quiet_NaN(), "0::::node::"},
        {std::numeric_limits<double>::infinity(), "0::::node::"},
        {1e300, "0::::node::"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProcessIconProvider::cacheKeyString(node, c.size), c.key) << c.size;
    }
    // The pid is not part of the key.
    EXPECT_EQ(ProcessIconProvider::cacheKeyString(process(1, "node"), 16),
              ProcessIconProvider::cacheKeyString(process(2, "node"), 16));
}

TEST(ProcessIconProvider, SourceRawValuesRoundTrip) {
    for (const auto source : {ProcessIconSource::bundleID, ProcessIconSource::runningApplication,
                              ProcessIconSource::appBundlePath, ProcessIconSource::executablePath,
                              ProcessIconSource::knownCLI, ProcessIconSource::appleSystem,
                              ProcessIconSource::generatedLetter}) {
        EXPECT_EQ(processIconSourceFromRaw(rawValue(source)), source);
    }
    // The match is exact, including case, and an unknown or empty string gives no source.
    EXPECT_EQ(processIconSourceFromRaw("BundleID"), std::nullopt);
    EXPECT_EQ(processIconSourceFromRaw(""), std::nullopt);
}

TEST(ProcessIconProvider, KnownToolsMatchTheLowerCasedFileName) {
    // The folder is dropped and the file name lower-cased, so `Node` is found. After that the
    // whole name has to match: `nodejs` is not taken for `node`, nor `code helper` for
    // `code-helper`.
    EXPECT_EQ(ProcessIconProvider::knownCLIAppBundleID("/usr/local/bin/Node"), "org.nodejs.node");
    EXPECT_EQ(ProcessIconProvider::knownCLIAppBundleID("node"), "org.nodejs.node");
    EXPECT_EQ(ProcessIconProvider::knownCLIAppBundleID("code-helper"), "com.microsoft.VSCode");
    EXPECT_EQ(ProcessIconProvider::knownCLIAppBundleID("code helper"), std::nullopt);
    EXPECT_EQ(ProcessIconProvider::knownCLIAppBundleID("nodejs"), std::nullopt);
}

TEST(ProcessIconProvider, ChainTakesTheFirstSourceThatAnswers) {
    Provider p;
    auto& platform = *p.platform;
    platform.applications = {{"org.example.editor", "/apps/editor.desktop"},
                             {"org.nodejs.node", "/apps/node.desktop"}};
    // Pid 41 runs with an icon and pid 42 with a null one, so the table can tell a usable running
    // application from one the chain has to pass over.
    platform.running[41] = {uitest::solidIcon(Qt::red, 28), std::string("/apps/Run.app")};
    platform.running[42] = {QImage(), std::string("/apps/NoIcon.app")};
    platform.files = {"/apps/Tool.app", "/opt/tool/bin/tool"};

    // The cases share one provider, and its answers are kept under a key without the pid, so each
    // case needs a name or identifier of its own; otherwise it would be given an earlier answer.
    // The path is set when the source is an application or a file, and stays empty for letters and
    // system icons.
    const struct {
        ProcessDrain process;
        ProcessIconSource source;
        std::optional<std::string> path;
    } cases[] = {
        // A bundle identifier of an installed application wins over a running application.
        {process(41, "/x/editor", "org.example.editor"), ProcessIconSource::bundleID,
         "/apps/editor.desktop"},
        {process(41, "runner", "org.unknown"), ProcessIconSource::runningApplication,
         "/apps/Run.app"},
        // A running application without an icon does not count.
        {process(42, "/apps/Tool.app/Contents/bin/tool"), ProcessIconSource::appBundlePath,
         "/apps/Tool.app"},
        {process(43, "/usr/local/bin/node"), ProcessIconSource::knownCLI, "/apps/node.desktop"},
        // A known tool whose application is not installed falls through; /usr/bin holds the
        // user's programs as well as the system's, so only its own icon would do.
        {process(44, "/usr/bin/git"), ProcessIconSource::generatedLetter, std::nullopt},
        {process(47, "/usr/libexec/gsd-power"), ProcessIconSource::appleSystem, std::nullopt},
        {process(45, "/opt/tool/bin/tool"), ProcessIconSource::executablePath,
         "/opt/tool/bin/tool"},
        {process(46, "/opt/missing/bin/tool"), ProcessIconSource::generatedLetter, std::nullopt},
        {process(-17, "grouped"), ProcessIconSource::generatedLetter, std::nullopt},
    };
    for (const auto& c : cases) {
        // As an example, pid 41 with `org.unknown` finds no installed application and moves on to
        // the running one, while the same pid with `org.example.editor` stops at the first step.
        const auto metadata = p.provider.resolveIconMetadata(c.process);
        EXPECT_EQ(metadata.source, c.source) << c.process.name;
        EXPECT_EQ(metadata.iconPath, c.path) << c.process.name;
    }
}

TEST(ProcessIconProvider, ChainRunsOncePerKeyAndSkipsPidsOutside32Bits) {
    Provider p;
    // These two differ only in their pid, so they have the same key and the second must be
    // answered without the platform.
    const ProcessDrain first = process(10, "/opt/a/tool");
    const ProcessDrain second = process(11, "/opt/a/tool");
    p.provider.resolveIconMetadata(first);
    const auto callsAfterFirst = p.platform->calls().size();
    EXPECT_EQ(p.provider.iconSource(second), ProcessIconSource::generatedLetter);
    EXPECT_EQ(p.platform->calls().size(), callsAfterFirst);

    p.platform->clearCalls();
    // 2^40 does not fit a 32-bit pid. Asking the platform about a shortened number could return
    // another process's icon, so the running lookup has to be left out; the other lookups may
    // still happen.
    p.provider.resolveIconMetadata(process(std::int64_t(1) << 40, "big"));
    for (const auto& call : p.platform->calls()) {
        EXPECT_FALSE(call.starts_with("running:")) << call;
    }
}

TEST(ProcessIconProvider, IconIsCachedPerIntegerSize) {
    Provider p;
    p.platform->files = {"/opt/a/tool"};
    p.platform->fileIcons["/opt/a/tool"] = QColor(200, 10, 10);
    const ProcessDrain tool = process(3, "/opt/a/tool");
    // cachedIcon only looks and does not load, so it is empty until icon() has been called.
    EXPECT_FALSE(p.provider.cachedIcon(tool, 32));
    const QImage icon = p.provider.icon(tool, 32);
    EXPECT_EQ(icon.size(), QSize(32, 32));
    EXPECT_EQ(icon.pixelColor(16, 16), QColor(200, 10, 10));
    // 32.9 is cut to 32 and finds the image just loaded, while 31.9 is cut to 31 and is a separate
    // entry.
    ASSERT_TRUE(p.provider.cachedIcon(tool, 32.9));
    EXPECT_FALSE(p.provider.cachedIcon(tool, 31.9));
    // 32.5 also falls on the entry for 32, so this call must not add a load.
    const int loads = p.platform->loads();
    p.provider.icon(tool, 32.5);
    EXPECT_EQ(p.platform->loads(), loads);
}

TEST(ProcessIconProvider, ImageCacheHoldsAtMostItsCapacity) {
    auto platform = std::make_shared<FakeIconPlatform>();
    ProcessIconProvider::Options options;
    // Far fewer places than the ten names used below, so entries have to be dropped.
    options.imageCacheCapacity = 4;
    options.isMainThread = [] { return false; };
    ProcessIconProvider provider(platform, options);
    for (int i = 0; i < 10; ++i) {
        provider.icon(process(i, "tool" + std::to_string(i)), 16);
    }
    int cached = 0;
    for (int i = 0; i < 10; ++i) {
        // Counting with cachedIcon leaves the cache as it is, whereas icon() would load the
        // missing images again and push out others. The names must be the same as in the loop
        // above to give the same keys.
        cached += provider.cachedIcon(process(i, "tool" + std::to_string(i)), 16) ? 1 : 0;
    }
    EXPECT_EQ(cached, 4);
    // The newest entry has to be among the four that are left; which others stay is not checked.
    EXPECT_TRUE(provider.cachedIcon(process(9, "tool9"), 16));
}

TEST(ProcessIconProvider, LetterIconHasTheUpperCasedFirstGraphemeAndAStableColour) {
    // The first letter is taken as a whole character and not as a byte: `é` takes two bytes in
    // UTF-8 and still becomes `É`.
    EXPECT_EQ(ProcessIconProvider::letterFor("mail"), QStringLiteral("M"));
    EXPECT_EQ(ProcessIconProvider::letterFor("élan"), QStringLiteral("É"));
    EXPECT_EQ(ProcessIconProvider::letterFor(""), QString());
    EXPECT_EQ(ProcessIconProvider::letterColour("node"), ProcessIconProvider::letterColour("node"));
    const QColor colour = ProcessIconProvider::letterColour("node");
    // Saturation and value are fixed at 0.5 and 0.7, which leaves the hue to vary with the name.
    // The tolerance allows for rounding in the stored colour.
    EXPECT_NEAR(colour.hsvSaturationF(), 0.5, 0.01);
    EXPECT_NEAR(colour.valueF(), 0.7, 0.01);

    const QImage letter = ProcessIconProvider::generateLetterIcon(process(1, "node"), 32, 1);
    EXPECT_EQ(letter.size(), QSize(32, 32));
    // The corner is outside the circle; the circle's colour shows beside the letter.
    EXPECT_EQ(letter.pixelColor(0, 0).alpha(), 0);
    // The point lies 11 pixels left of the centre at 16, still within the circle but clear of the
    // letter.
    EXPECT_TRUE(uitest::near(letter.pixelColor(5, 16), colour.toRgb(), 8));
    // White letter strokes in the middle.
    int white = 0;
    // Counts nearly white pixels in the middle 16 by 16 square. A count is used because the exact
    // strokes depend on the font at hand.
    for (int y = 8; y < 24; ++y) {
        for (int x = 8; x < 24; ++x) {
            white += letter.pixelColor(x, y).lightness() > 230 ? 1 : 0;
        }
    }
    EXPECT_GT(white, 10);

    // An empty display name is a coloured circle without a letter.
    const QImage empty = ProcessIconProvider::generateLetterIcon(process(1, ""), 32, 1);
    EXPECT_TRUE(
        uitest::near(empty.pixelColor(16, 16), ProcessIconProvider::letterColour("").toRgb(), 2));
}

TEST(ProcessIconProvider, SystemPlaceholderIsAWhiteRoundedSquareWithAChip) {
    Provider p;
    // The path under /usr/libexec is what makes this a system process; the plain name `zed`
    // further down gets a letter instead.
    const QImage image = p.provider.placeholderIcon(process(1, "/usr/libexec/thermald"), 28);
    EXPECT_EQ(image.size(), QSize(28, 28));
    // Points near the left and right edges at half height, outside the chip, so both must be plain
    // white.
    EXPECT_EQ(image.pixelColor(3, 14), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(24, 14), QColor(Qt::white));
    // The chip, in black, fills the middle of the square.
    int dark = 0;
    // Looks at the middle 12 by 12 pixels and asks for more than 20 dark ones out of 144, which
    // leaves the exact shape of the chip open.
    for (int y = 8; y < 20; ++y) {
        for (int x = 8; x < 20; ++x) {
            dark += image.pixelColor(x, y).lightness() < 64 ? 1 : 0;
        }
    }
    EXPECT_GT(dark, 20);
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
    EXPECT_EQ(image.pixelColor(1, 1).alpha(), 0); // rounded corner
    const QImage letter = p.provider.placeholderIcon(process(1, "zed"), 28);
    EXPECT_NE(letter.pixelColor(14, 14), QColor(Qt::white));
}

TEST(ProcessIconProvider, GenericIconsAreRecognisedAndTheAnswerIsCached) {
    Provider p;
    auto& platform = *p.platform;
    // Both applications are installed, but only the first gets a colour of its own. The second
    // falls back to the platform's generic icon, and that is what has to be recognised.
    platform.applications = {{"org.real", "/apps/real.desktop"},
                             {"org.plain", "/apps/plain.desktop"}};
    platform.fileIcons["/apps/real.desktop"] = QColor(10, 200, 10);
    const auto real = p.provider.iconResolution(process(1, "real", "org.real"));
    EXPECT_EQ(real.source, ProcessIconSource::bundleID);
    EXPECT_FALSE(real.isGenericPlaceholder);
    const auto plain = p.provider.iconResolution(process(2, "plain", "org.plain"));
    EXPECT_TRUE(plain.isGenericPlaceholder);

    // The answer is kept per process, width and source: the image is not looked at again.
    const ProcessDrain plainProcess = process(2, "plain", "org.plain");
    // An image that looks nothing like the generic icon, with the width used before. For the known
    // process and source the stored answer still says generic; with another source there is no
    // stored answer, so the image itself is compared and found not to be generic.
    const QImage other = uitest::solidIcon(QColor(1, 2, 3), 28);
    EXPECT_TRUE(
        p.provider.isGenericPlaceholderIcon(other, ProcessIconSource::bundleID, plainProcess));
    EXPECT_FALSE(
        p.provider.isGenericPlaceholderIcon(other, ProcessIconSource::knownCLI, plainProcess));
    // Letters and system icons are never generic.
    EXPECT_FALSE(p.provider.isGenericPlaceholderIcon(p.platform->genericApplicationIcon(28),
                                                     ProcessIconSource::generatedLetter,
                                                     process(5, "x")));
}

// One contest between candidates: `winner` is the pid that must be chosen, and `what` names the
// case when it fails.
struct SelectionCase {
    const char* what;
    std::vector<ProcessDrain> candidates;
    std::int64_t winner;
};

TEST(ProcessIconProvider, BestDisplayIconRanksMeaningfulIconsThenNameThenSourceThenMetadata) {
    Provider p;
    auto& platform = *p.platform;
    platform.applications = {{"org.app", "/apps/app.desktop"},
                             {"org.generic", "/apps/generic.desktop"},
                             {"org.nodejs.node", "/apps/node.desktop"}};
    platform.fileIcons = {{"/apps/app.desktop", QColor(1, 100, 1)},
                          {"/apps/node.desktop", QColor(1, 1, 100)},
                          {"/apps/Group.app", QColor(100, 1, 1)}};
    platform.files = {"/apps/Group.app", "/opt/bin/group"};
    // Pid 20 is running, but with the generic icon, so it has an answer from a high source that
    // says nothing about the application.
    platform.running[20] = {platform.genericApplicationIcon(28), std::nullopt};
    // The group the candidates stand for. It has a negative pid, unlike every candidate, and its
    // name is what theirs are compared with.
    const ProcessDrain group = process(-5, "Group", std::nullopt, "Group");

    // Each case lets one rule decide against the ones below it. Pid 20 has the group's name but a
    // generic icon, so pid 21 wins with the known tool's. Pid 31 wins over an application icon
    // because `group` equals `Group` when case is ignored. With nothing else to choose by, the 6
    // letters of `groupx` beat the 7 of `groupxx` despite the higher pid, and between names of
    // equal length pid 60 beats 61 although it is listed second.
    const std::vector<SelectionCase> cases = {
        {"application icon beats a bundle member",
         {process(11, "/apps/Group.app/Contents/bin/helper", std::nullopt, "Group"),
          process(10, "group", "org.app", "Group")},
         10},
        {"generic running application loses to a known tool",
         {process(20, "runner", std::nullopt, "Group"), process(21, "node", std::nullopt, "x")},
         21},
        {"equal name beats a higher source score",
         {process(30, "x", "org.app", "Other"),
          process(31, "/apps/Group.app/Contents/bin/helper", std::nullopt, "group")},
         31},
        {"system icon beats an executable",
         {process(40, "/opt/bin/group", std::nullopt, "Group"),
          process(41, "/usr/libexec/group", std::nullopt, "Group")},
         41},
        {"shorter name wins", {process(50, "groupxx"), process(51, "groupx")}, 51},
        {"lower pid wins", {process(61, "aaa"), process(60, "bbb")}, 60},
        {"duplicates are one candidate", {process(70, "same"), process(70, "same")}, 70},
    };
    for (const auto& c : cases) {
        // Both ways of choosing must agree on every case in the table.
        EXPECT_EQ(p.provider.bestProcessForDisplayIcon(group, c.candidates).pid, c.winner)
            << c.what;
        EXPECT_EQ(p.provider.bestProcessForRealIcon(group, c.candidates).pid, c.winner) << c.what;
    }
    // Without candidates the group itself is returned, so the caller still has a process to show.
    EXPECT_EQ(p.provider.bestProcessForDisplayIcon(group, {}), group);
}

} // namespace
} // namespace voltaro
