#include "platform/desktop_applications.h"
#include "platform/file_read.h"
#include "platform/process_table.h"
#include "platform/process_unit.h"

#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

namespace voltaro {
namespace {

const std::string kFixturesRoot = VOLTARO_FIXTURES_DIR;
using Kind = ProcessUnit::Kind;

std::string cgroupOf(std::int64_t pid) {
    return LinuxProcessTable(kFixturesRoot + "/proc/desktop", 100, 4096)
        .controlGroup(pid)
        .value_or("");
}

TEST(ProcessUnit, UnitsOfTheCapturedDesktopProcesses) {
    const struct {
        std::int64_t pid;
        Kind kind;
        std::string unit;
        std::string applicationID;
        bool userManager;
    } cases[] = {
        {1, Kind::none, "init.scope", "", false},
        {2, Kind::none, "", "", false}, // a kernel thread, in the root group
        {700, Kind::service, "ssh.service", "", false},
        {900, Kind::none, "init.scope", "", true}, // the user's service manager
        {910, Kind::service, "pipewire.service", "", true},
        // GNOME: launcher prefix and the scope's number.
        {2000, Kind::application, "app-gnome-org.example.Editor-2000.scope", "org.example.Editor",
         true},
        // A D-Bus activated terminal server is a service of its application's slice, so it is
        // that application; each shell gets a scope of its own.
        {3000, Kind::application, "gnome-terminal-server.service", "org.gnome.Terminal", true},
        {3100, Kind::scope, "vte-spawn-0c1e0e3a-4b3a-4c8f-9b2e-2f8a1c2d3e4f.scope", "", true},
        // KDE: no launcher prefix; a service instance after "@".
        {4000, Kind::application, "app-org.kde.konsole-4000.scope", "org.kde.konsole", true},
        {4500, Kind::application, "app-org.kde.dolphin@0f8b2d6e41c94b1c.service", "org.kde.dolphin",
         true},
        {5000, Kind::session, "session-3.scope", "", false},
        // systemd-run, as a service and as a scope.
        {5300, Kind::service, "run-u42.service", "", true},
        {5400, Kind::scope, "run-u43.scope", "", true},
    };
    for (const auto& c : cases) {
        const auto unit = parseProcessUnit(cgroupOf(c.pid));
        ASSERT_TRUE(unit.has_value()) << c.pid;
        EXPECT_EQ(unit->kind, c.kind) << c.pid;
        EXPECT_EQ(unit->unit, c.unit) << c.pid;
        EXPECT_EQ(unit->applicationID, c.applicationID) << c.pid;
        EXPECT_EQ(unit->userManager, c.userManager) << c.pid;
    }
}

TEST(ProcessUnit, HybridLayoutAndNestedGroups) {
    // A hybrid layout: the unified line is empty, the named systemd hierarchy tells.
    const auto hybrid = parseProcessUnit(*readSmallFile(kFixturesRoot + "/cgroup/hybrid", 4096));
    ASSERT_TRUE(hybrid.has_value());
    EXPECT_EQ(hybrid->kind, Kind::application);
    EXPECT_EQ(hybrid->applicationID, "org.mozilla.firefox");

    // Groups a service makes inside its unit belong to the service.
    const auto nested =
        parseProcessUnit(*readSmallFile(kFixturesRoot + "/cgroup/nested-service", 4096));
    ASSERT_TRUE(nested.has_value());
    EXPECT_EQ(nested->kind, Kind::service);
    EXPECT_EQ(nested->unit, "docker.service");

    EXPECT_FALSE(parseProcessUnit("").has_value());
    EXPECT_FALSE(parseProcessUnit("4:memory:/x\n").has_value());
}

TEST(ProcessUnit, ServicesOfAnApplicationSliceAreThatApplication) {
    const struct {
        const char* path;
        Kind kind;
        const char* applicationID;
    } cases[] = {
        {"/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.gnome.Nautilus.slice/"
         "org.gnome.Nautilus.service",
         Kind::application, "org.gnome.Nautilus"},
        {"/user.slice/user-1000.slice/user@1000.service/app.slice/"
         "app-org.gnome.Terminal.slice/gnome-terminal-server.service/extra",
         Kind::application, "org.gnome.Terminal"},
        // The desktop's own slices hold its services, not an application's.
        {"/user.slice/user-1000.slice/user@1000.service/app.slice/"
         "app-gnome-session-manager.slice/gnome-session-manager@gnome.service",
         Kind::service, ""},
        {"/user.slice/user-1000.slice/user@1000.service/app.slice/dbus.service", Kind::service, ""},
        {"/system.slice/system-getty.slice/getty@tty1.service", Kind::service, ""},
        // A terminal's shell keeps its own scope.
        {"/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.gnome.Terminal.slice/"
         "vte-spawn-1.scope",
         Kind::scope, ""},
    };
    for (const auto& c : cases) {
        const auto unit = parseProcessUnit(std::string("0::") + c.path + "\n");
        ASSERT_TRUE(unit.has_value()) << c.path;
        EXPECT_EQ(unit->kind, c.kind) << c.path;
        EXPECT_EQ(unit->applicationID, c.applicationID) << c.path;
    }
}

TEST(ProcessUnit, ApplicationIDsOfUnitNames) {
    const struct {
        const char* unit;
        const char* id;
    } cases[] = {
        {"app-gnome-org.gnome.TextEditor-4242.scope", "org.gnome.TextEditor"},
        {"app-org.gnome.Nautilus@0a1b.service", "org.gnome.Nautilus"},
        {"app-gnome-org.gnome.Nautilus.service", "org.gnome.Nautilus"},
        {"app-flatpak-org.mozilla.firefox-51234.scope", "org.mozilla.firefox"},
        // Dashes inside an id are escaped, so they survive the split.
        {"app-gnome-firefox\\x2desr-6000.scope", "firefox-esr"},
        {"app-kde-org.kde.kate-1a2b3c.scope", "org.kde.kate"},
        {"run-u42.scope", ""},
        {"app.slice", ""},
        {"session-3.scope", ""},
        {"app-gnome-a\\x2fb-1.scope", ""}, // an id never holds a folder separator
    };
    for (const auto& c : cases) {
        EXPECT_EQ(applicationIDOfUnit(c.unit), c.id) << c.unit;
    }
}

TEST(DesktopApplications, NameAndIconFromTheEntry) {
    const DesktopApplications applications(
        {kFixturesRoot + "/nowhere", kFixturesRoot + "/applications"});
    const auto editor = applications.byID("org.example.Editor");
    ASSERT_TRUE(editor.has_value());
    // The plain Name, not a translation or an action's name.
    EXPECT_EQ(editor->name, "Editor");
    EXPECT_EQ(editor->icon, "accessories-text-editor");
    EXPECT_FALSE(applications.byID("org.example.Missing").has_value());
    EXPECT_FALSE(applications.byID("../applications/org.example.Editor").has_value());
}

TEST(ProcessTable, OwnerOfAProcess) {
    const LinuxProcessTable table(kFixturesRoot + "/proc/desktop", 100, 4096);
    // The fixture's folders belong to whoever checked them out.
    EXPECT_EQ(LinuxProcessTable("/proc").ownerUID(::getpid()), ::geteuid());
    EXPECT_TRUE(table.ownerUID(2000).has_value());
    EXPECT_FALSE(table.ownerUID(99999).has_value());
    EXPECT_FALSE(table.controlGroup(99999).has_value());
}

} // namespace
} // namespace voltaro
