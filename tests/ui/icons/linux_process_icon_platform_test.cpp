/*
 * Checks how the Linux platform gets from a process or an application identifier to an icon, one
 * layer at a time. Desktop entries are parsed and indexed first, then icon names are resolved
 * through themes and pixmaps and the files loaded, and the last test runs LinuxProcessIconPlatform
 * over all of it. The fixtures are read-only input, and the tests that need a program, a link or a
 * FIFO make it in a temporary folder. Icons are recognised by the colour of one pixel.
 */
#include "ui/icons/desktop_entry_index.h"
#include "ui/icons/icon_theme.h"
#include "ui/icons/linux_process_icon_platform.h"

#include "ui/support/ui_test_support.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace voltaro {
namespace {

const std::string kFixtures = std::string(VOLTARO_FIXTURES_DIR) + "/ui";

// The order of the application folders is their precedence: local-applications plays the user's
// folder and must stay first, since several tests expect it to win.
LinuxProcessIconPlatform::Folders fixtureFolders(std::vector<std::string> programs = {}) {
    LinuxProcessIconPlatform::Folders folders;
    folders.applications = {kFixtures + "/local-applications", kFixtures + "/applications"};
    folders.programs = std::move(programs);
    folders.iconSearchPaths = {kFixtures + "/icons"};
    folders.iconThemes = {"TestTheme"};
    folders.pixmaps = {kFixtures + "/pixmaps"};
    return folders;
}

TEST(DesktopEntry, ExecProgramSkipsEnvAndQuotes) {
    // Covers the program word alone: arguments and field codes such as %F are dropped, quotes and
    // backslash escapes are undone, and env is skipped with its assignments, so `env LANG=C
    // "quoted term" --login` gives `quoted term`. A line that names no program gives an empty
    // string.
    const struct {
        const char* exec;
        const char* program;
    } cases[] = {
        {"/opt/editor/bin/editor %F", "/opt/editor/bin/editor"},
        {"env LANG=C \"quoted term\" --login", "quoted term"},
        {"\"/opt/with space/app\" %u", "/opt/with space/app"},
        {"\"/opt/esc\\\"aped\"", "/opt/esc\"aped"},
        {"%U", ""},
        {"", ""},
        {"env", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(desktopExecProgram(c.exec), c.program) << c.exec;
    }
}

TEST(DesktopEntry, ParsesOnlyVisibleApplicationsOfTheMainGroup) {
    // The action group after the main one has its own Icon and Exec, and Icon[de] is a key apart
    // from Icon; none of them may replace the values of the main group.
    const auto entry = parseDesktopEntry(
        "# comment\n[Desktop Entry]\nType=Application\nExec=foo --x\nIcon=foo\nIcon[de]=bar\n"
        "[Desktop Action a]\nIcon=other\nExec=other\n");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->icon, "foo");
    EXPECT_EQ(entry->program, "foo");
    EXPECT_FALSE(parseDesktopEntry("[Desktop Entry]\nType=Link\nIcon=x\n"));
    EXPECT_FALSE(parseDesktopEntry("[Desktop Entry]\nType=Application\nHidden=true\n"));
    EXPECT_FALSE(parseDesktopEntry("garbage without groups"));
}

TEST(DesktopEntryIndex, FindsEntriesByIdPathAndExecutable) {
    DesktopEntryIndex index({kFixtures + "/local-applications", kFixtures + "/applications"}, {});
    // The user's own folder comes first and wins for the same id.
    const auto editor = index.byID("org.voltaro.Editor");
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->icon, "voltaro-editor-mine");
    // Entries in subfolders get "-" in their id.
    const auto term = index.byID("vendor-term");
    ASSERT_TRUE(term);
    EXPECT_EQ(term->tryExec, "voltaro-term");
    // A hidden entry in the user's folder hides the system's; a link is no application.
    EXPECT_FALSE(index.byID("hidden"));
    EXPECT_FALSE(index.byID("link"));
    // The index has no program folders here, so these lookups have only the entries and the path
    // itself to go by.
    EXPECT_EQ(index.forExecutable("/usr/local/bin/voltaro-term")->id, "vendor-term");
    EXPECT_EQ(index.forExecutable("/home/me/bin/editor")->id, "org.voltaro.Editor");
    EXPECT_FALSE(index.forExecutable("/usr/bin/unknown-thing"));
}

TEST(DesktopEntryIndex, MatchesAProgramNamedWithoutAPathThroughItsFolder) {
    const auto folder = std::filesystem::temp_directory_path() / "voltaro-ui-programs";
    std::filesystem::create_directories(folder);
    const auto program = folder / "voltaro-term";
    std::ofstream(program.string()) << "#!/bin/sh\n";
    const auto link = folder / "term-link";
    // A failed ASSERT further down returns before remove_all, so an earlier run may have left the
    // link behind, and create_symlink throws when the name is taken.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(program, link);
    DesktopEntryIndex index({kFixtures + "/applications"}, {folder.string()});
    // Canonical, because the temporary directory may itself be reached through a link, and the
    // lookup should get the real path.
    const auto entry = index.forExecutable(std::filesystem::canonical(program).string());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->id, "vendor-term");
    std::filesystem::remove_all(folder);
}

TEST(IconTheme, PicksTheClosestSizeThenInheritedThemesThenPixmaps) {
    IconTheme theme({kFixtures + "/icons"}, {"TestTheme"}, {kFixtures + "/pixmaps"});
    // Distance decides: 20 is 4 away from 16 and 28 away from 48, while 40 is 8 away from 48 and
    // 24 away from 16.
    EXPECT_EQ(theme.findIcon("voltaro-editor", 20),
              kFixtures + "/icons/TestTheme/16x16/apps/voltaro-editor.svg");
    EXPECT_EQ(theme.findIcon("voltaro-editor", 40),
              kFixtures + "/icons/TestTheme/48x48/apps/voltaro-editor.svg");
    // Only TestTheme is passed in, so an icon found under hicolor shows that the search goes on
    // past the named theme. Pixmaps come after that.
    EXPECT_EQ(theme.findIcon("voltaro-term", 32),
              kFixtures + "/icons/hicolor/scalable/apps/voltaro-term.svg");
    EXPECT_EQ(theme.findIcon("voltaro-loose", 32), kFixtures + "/pixmaps/voltaro-loose.svg");
    EXPECT_EQ(theme.findIcon("no-such-icon", 32), std::nullopt);
    // A name holding path parts is not looked up, even though it points back into the theme's own
    // tree. The empty name finds nothing either.
    EXPECT_EQ(theme.findIcon("../TestTheme/index", 32), std::nullopt);
    EXPECT_EQ(theme.findIcon("", 32), std::nullopt);
}

TEST(IconTheme, LoadsSvgIconsFittedToTheSize) {
    const QImage image =
        loadIconFile(kFixtures + "/icons/TestTheme/48x48/apps/voltaro-editor.svg", 32);
    // The file is from the 48 pixel folder, but the image has the size asked for.
    ASSERT_EQ(image.size(), QSize(32, 32));
    EXPECT_TRUE(uitest::near(image.pixelColor(6, 16), QColor(0x27, 0xae, 0x60), 4));
    // A file that exists but is no image gives a null image, just like a missing one.
    EXPECT_TRUE(loadIconFile(kFixtures + "/icons/TestTheme/index.theme", 32).isNull());
    EXPECT_TRUE(loadIconFile(kFixtures + "/missing.png", 32).isNull());
}

// An icon's name is a path anyone who installs an icon may pick: a FIFO there would block the
// interface for good. It is not read.
TEST(IconTheme, AFifoInAnIconsPlaceIsSkippedWithoutWaiting) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string fifo = dir.filePath(QStringLiteral("planted.png")).toStdString();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string svgFifo = dir.filePath(QStringLiteral("planted.svg")).toStdString();
    ASSERT_EQ(::mkfifo(svgFifo.c_str(), 0600), 0);
    // The loading runs in a child process, so a read that blocks holds up the child and not the
    // whole test run.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The alarm's default action kills a child still waiting after ten seconds, which the parent
    // sees as WIFEXITED being false. _exit ends the child at once, without running the parent's
    // exit handlers or the remaining tests. The code is 1 if either FIFO gave an image and 0 if
    // neither did.
    if (child == 0) {
        ::alarm(10);
        const bool loaded = !loadIconFile(fifo, 32).isNull() || !loadIconFile(svgFifo, 32).isNull();
        ::_exit(loaded ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the icon reader blocked on the FIFO";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LinuxProcessIconPlatform, ApplicationsIconsAndGenericFallbacks) {
    LinuxProcessIconPlatform platform(fixtureFolders());
    // The answer is the path of the entry itself, not of the program it starts, and the user's
    // folder wins here as well.
    EXPECT_EQ(platform.applicationPath("org.voltaro.Editor"),
              kFixtures + "/local-applications/org.voltaro.Editor.desktop");
    // Bundle identifiers become file names: anything that could leave the folder is refused.
    for (const char* id : {"", "../applications/org.voltaro.Editor", "a/b", ".hidden"}) {
        EXPECT_EQ(platform.applicationPath(id), std::nullopt) << id;
    }
    // No answer even for pid 1, which is always running on Linux: this platform leaves the icon to
    // the other sources.
    EXPECT_FALSE(platform.runningApplication(1, 32));

    // Given a desktop entry, fileIcon shows the icon the entry names. The colour is the same one
    // expected for the term executable below, which leads to the same entry.
    const QImage entry = platform.fileIcon(kFixtures + "/applications/vendor/term.desktop", 48);
    EXPECT_TRUE(uitest::near(entry.pixelColor(8, 24), QColor(0x33, 0x3a, 0x45), 4));
    // An executable started by an entry shows the entry's icon; another one its theme icon by
    // name, else the generic executable icon.
    const QImage term = platform.fileIcon("/usr/bin/voltaro-term", 32);
    EXPECT_TRUE(uitest::near(term.pixelColor(6, 16), QColor(0x33, 0x3a, 0x45), 4));
    const QImage monitor = platform.fileIcon("/opt/x/voltaro-monitor", 32);
    EXPECT_TRUE(uitest::near(monitor.pixelColor(6, 16), QColor(0x8e, 0x44, 0xad), 4));
    const QImage unknown = platform.fileIcon("/opt/x/unknown", 32);
    EXPECT_EQ(unknown, platform.genericExecutableIcon(32));
    // Comparing with the generic icon alone would also pass if both images were null; the colour
    // shows that something was drawn.
    EXPECT_TRUE(uitest::near(unknown.pixelColor(6, 16), QColor(0x7f, 0x8c, 0x8d), 4));
    // The user's entry names an icon no theme has: the generic application icon.
    const QImage mine =
        platform.fileIcon(kFixtures + "/local-applications/org.voltaro.Editor.desktop", 32);
    EXPECT_EQ(mine, platform.genericApplicationIcon(32));
    // Two null images compare equal, so this keeps the check above from passing on nothing.
    EXPECT_FALSE(platform.genericApplicationIcon(32).isNull());
}

} // namespace
} // namespace voltaro
