#include "platform/logind_wake_watch.h"
#include "platform/platform_profile_watch.h"
#include "platform/power_supply_watch.h"
#include "support/fake_logind.h"
#include "support/private_dbus.h"
#include "support/sys_tree_copy.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace voltaro {
namespace {

using testing::FakeLogind;
using testing::PrivateDbus;
using testing::SysTreeCopy;

// What a watch reported, from its thread; the test waits for a condition, with a limit far
// beyond any normal delay so a broken watch fails instead of hanging.
class Reports {
public:
    SystemEventHandlers handlers() {
        SystemEventHandlers h;
        h.onEvent = [this](SystemEvent event) {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
            changed_.notify_all();
        };
        h.onUnavailable = [this](const std::string& reason) {
            std::lock_guard lock(mutex_);
            unavailable_.push_back(reason);
            changed_.notify_all();
        };
        return h;
    }
    bool waitForEvents(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return events_.size() >= count; });
    }
    std::vector<SystemEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> unavailable() const {
        std::lock_guard lock(mutex_);
        return unavailable_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SystemEvent> events_;
    std::vector<std::string> unavailable_;
};

TEST(PlatformProfileWatchTest, ReportsEachChangeOfTheProfileOnce) {
    SysTreeCopy tree("platform-profile");
    Reports reports;
    PlatformProfileWatch watch(tree.root());
    watch.start(reports.handlers());
    // Rewriting the same profile is no change; the switch to low power is one.
    tree.write("firmware/acpi/platform_profile", "balanced");
    tree.write("firmware/acpi/platform_profile", "low-power");
    ASSERT_TRUE(reports.waitForEvents(1));
    tree.write("firmware/acpi/platform_profile", "balanced");
    ASSERT_TRUE(reports.waitForEvents(2));
    EXPECT_EQ(reports.events(), (std::vector<SystemEvent>{SystemEvent::lowPowerModeDidChange,
                                                          SystemEvent::lowPowerModeDidChange}));
    EXPECT_TRUE(reports.unavailable().empty());
}

TEST(PlatformProfileWatchTest, MachineWithoutProfilesIsReportedOnce) {
    SysTreeCopy tree("desktop-no-battery");
    Reports reports;
    {
        PlatformProfileWatch watch(tree.root());
        watch.start(reports.handlers());
    }
    ASSERT_EQ(reports.unavailable().size(), 1u);
    EXPECT_NE(reports.unavailable()[0].find("platform_profile"), std::string::npos);
}

TEST(PlatformProfileWatchTest, AFifoInThePlaceOfTheProfileIsNotWaitedOn) {
    // Opening a FIFO for reading blocks until a writer comes; the watch must not.
    SysTreeCopy tree("platform-profile");
    const std::string path = tree.root() + "/firmware/acpi/platform_profile";
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    Reports reports;
    {
        PlatformProfileWatch watch(tree.root());
        watch.start(reports.handlers());
    }
    ASSERT_EQ(reports.unavailable().size(), 1u);
    EXPECT_NE(reports.unavailable()[0].find("cannot be opened"), std::string::npos);
}

// One uevent as the kernel sends it: a header line, then NUL-separated KEY=value lines.
std::string uevent(const std::string& header, const std::vector<std::string>& lines) {
    std::string datagram = header;
    datagram.push_back('\0');
    for (const auto& line : lines) {
        datagram += line;
        datagram.push_back('\0');
    }
    return datagram;
}

const std::string acadChange = uevent(
    "change@/devices/LNXSYSTM:00/LNXSYBUS:00/ACPI0003:00/power_supply/ACAD",
    {"ACTION=change", "DEVPATH=/devices/LNXSYSTM:00/LNXSYBUS:00/ACPI0003:00/power_supply/ACAD",
     "SUBSYSTEM=power_supply", "POWER_SUPPLY_NAME=ACAD", "POWER_SUPPLY_TYPE=Mains",
     "POWER_SUPPLY_ONLINE=1", "SEQNUM=4711"});

TEST(PowerSupplyWatchTest, RecognisesPowerSupplyUevents) {
    struct Case {
        const char* name;
        std::string datagram;
        bool expected;
    };
    const Case cases[] = {
        {"adapter change", acadChange, true},
        {"battery change",
         uevent("change@/devices/LNXSYSTM:00/device:00/PNP0C0A:00/power_supply/BAT1",
                {"ACTION=change", "SUBSYSTEM=power_supply", "POWER_SUPPLY_NAME=BAT1",
                 "POWER_SUPPLY_STATUS=Charging"}),
         true},
        {"other subsystem",
         uevent("change@/devices/virtual/net/wlan0", {"ACTION=change", "SUBSYSTEM=net"}), false},
        {"subsystem only named in a value",
         uevent("add@/devices/x", {"ACTION=add", "SUBSYSTEM=usb", "DRIVER=power_supply"}), false},
        {"udev's own message", uevent("libudev", {"SUBSYSTEM=power_supply"}), false},
        {"header only", std::string("change@/devices/x"), false},
        {"empty", std::string(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PowerSupplyWatch::isPowerSupplyUevent(c.datagram), c.expected);
    }
}

TEST(PowerSupplyWatchTest, ReportsOnlyAChangeOfAdapterOrBatteryState) {
    SysTreeCopy tree("battery-charge");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd sender(fds[0]);
    Reports reports;
    PowerSupplyWatch watch(tree.root(), UniqueFd(fds[1]));
    watch.start(reports.handlers());
    const auto send = [&](const std::string& datagram) {
        ASSERT_EQ(::send(sender.get(), datagram.data(), datagram.size(), 0),
                  static_cast<ssize_t>(datagram.size()));
    };
    // A uevent of another subsystem and one that changes nothing are not reported; the adapter
    // plugged in is. One attribute at a time: the watch may read between two writes.
    send(uevent("change@/devices/virtual/net/wlan0", {"ACTION=change", "SUBSYSTEM=net"}));
    send(acadChange);
    tree.write("class/power_supply/ACAD/online", "1");
    send(acadChange);
    ASSERT_TRUE(reports.waitForEvents(1));
    // A charge-level uevent with the same state is not reported; the battery charging is.
    tree.write("class/power_supply/BAT1/capacity", "61");
    send(acadChange);
    tree.write("class/power_supply/BAT1/status", "Charging");
    send(acadChange);
    ASSERT_TRUE(reports.waitForEvents(2));
    EXPECT_EQ(reports.events(), (std::vector<SystemEvent>{SystemEvent::powerSourceDidChange,
                                                          SystemEvent::powerSourceDidChange}));
}

TEST(PowerSupplyWatchTest, StateNamesEachSupplyWithItsOnlineAndStatus) {
    SysTreeCopy tree("battery-charge");
    EXPECT_EQ(PowerSupplyWatch::readState(tree.root()),
              (PowerSupplyWatch::State{{"ACAD", "0|"}, {"BAT1", "|Discharging"}}));
    EXPECT_EQ(PowerSupplyWatch::readState(tree.path("nonexistent")), PowerSupplyWatch::State{});
    // A file caught while rewritten is no reading.
    std::ofstream(tree.path("class/power_supply/ACAD/online"), std::ios::trunc).close();
    EXPECT_EQ(PowerSupplyWatch::readState(tree.root()), std::nullopt);
}

TEST(PowerSupplyWatchTest, APeripheralBatteryIsNoPowerSource) {
    SysTreeCopy tree("desktop-no-battery");
    const auto before = PowerSupplyWatch::readState(tree.root());
    ASSERT_TRUE(before.has_value());
    // The wireless mouse's battery on its charging cable changes nothing of the machine's.
    tree.write("class/power_supply/hidpp_battery_0/status", "Charging");
    EXPECT_EQ(PowerSupplyWatch::readState(tree.root()), before);
    tree.write("class/power_supply/hidpp_battery_0/online", "0");
    EXPECT_EQ(PowerSupplyWatch::readState(tree.root()), before);
}

// Only the end of a sleep that logind's owner broadcasts is a wake. Any client may send the
// signal to this program alone (the bus checks the sender of broadcasts only), or forge the bus's
// word on who owns logind's name: neither is believed.
TEST(LogindWakeWatchTest, WakeIsTheEndOfASleepBroadcastByLogindOnly) {
    PrivateDbus dbus;
    ASSERT_FALSE(dbus.address().empty());
    auto logind = std::make_unique<FakeLogind>(dbus.address(), true);
    FakeLogind impostor(dbus.address(), false);
    ASSERT_TRUE(logind->ready());
    ASSERT_TRUE(impostor.ready());

    Reports reports;
    LogindWakeWatch watch(dbus.address());
    watch.start(reports.handlers());
    ASSERT_TRUE(watch.waitUntilWatching(std::chrono::seconds(60)));
    EXPECT_TRUE(reports.unavailable().empty());
    auto others = impostor.otherClients();
    std::erase(others, logind->uniqueName());
    ASSERT_EQ(others.size(), 1u);
    const std::string program = others[0];

    ASSERT_TRUE(impostor.prepareForSleep(false));
    ASSERT_TRUE(impostor.prepareForSleepTo(program, false));
    ASSERT_TRUE(logind->prepareForSleepTo(program, false));
    ASSERT_TRUE(impostor.claimLogindTo(program));
    ASSERT_TRUE(impostor.prepareForSleepTo(program, false));
    ASSERT_TRUE(logind->prepareForSleep(true));
    // Signals reach the program in the order the bus routed them: the first event is logind's.
    ASSERT_TRUE(logind->prepareForSleep(false));
    ASSERT_TRUE(reports.waitForEvents(1));
    EXPECT_EQ(reports.events(), (std::vector<SystemEvent>{SystemEvent::systemDidWake}));

    // logind restarts under another unique name: its wakes are still heard.
    logind.reset();
    FakeLogind restarted(dbus.address(), true);
    ASSERT_TRUE(restarted.ready());
    ASSERT_TRUE(restarted.prepareForSleep(false));
    ASSERT_TRUE(reports.waitForEvents(2));
    EXPECT_EQ(reports.events(),
              (std::vector<SystemEvent>{SystemEvent::systemDidWake, SystemEvent::systemDidWake}));
}

TEST(LogindWakeWatchTest, MissingBusOrLogindIsReportedAndTheWatchRunsOn) {
    Reports noBus;
    LogindWakeWatch withoutBus("unix:path=/nonexistent/voltaro-test-bus");
    withoutBus.start(noBus.handlers());
    ASSERT_EQ(noBus.unavailable().size(), 1u);
    EXPECT_NE(noBus.unavailable()[0].find("no system bus"), std::string::npos);

    PrivateDbus dbus;
    ASSERT_FALSE(dbus.address().empty());
    Reports noLogind;
    LogindWakeWatch withoutLogind(dbus.address());
    withoutLogind.start(noLogind.handlers());
    ASSERT_TRUE(withoutLogind.waitUntilWatching(std::chrono::seconds(60)));
    ASSERT_EQ(noLogind.unavailable().size(), 1u);
    EXPECT_NE(noLogind.unavailable()[0].find("logind is not running"), std::string::npos);
    // logind appearing later is still heard.
    FakeLogind logind(dbus.address(), true);
    ASSERT_TRUE(logind.ready());
    ASSERT_TRUE(logind.prepareForSleep(false));
    ASSERT_TRUE(noLogind.waitForEvents(1));
}

TEST(LinuxSystemEventSourceTest, StartsAndStopsCleanlyWhateverThisMachineOffers) {
    // On a build machine there may be no system bus and no uevents; each missing watch is
    // reported at most once and the rest run until the source is destroyed.
    SysTreeCopy tree("platform-profile");
    Reports reports;
    {
        auto source = makeLinuxSystemEventSource(tree.root());
        source->start(reports.handlers());
        tree.write("firmware/acpi/platform_profile", "low-power");
        ASSERT_TRUE(reports.waitForEvents(1));
    }
    EXPECT_LE(reports.unavailable().size(), 2u);
    for (const auto& reason : reports.unavailable()) {
        EXPECT_EQ(reason.find("Low Power Mode"), std::string::npos) << reason;
    }
}

} // namespace
} // namespace voltaro
