#include "platform/logind_wake_watch.h"
#include "platform/platform_profile_watch.h"
#include "platform/power_supply_watch.h"
#include "support/fake_logind.h"
#include "support/fake_system_events.h"
#include "support/private_dbus.h"
#include "support/sys_tree_copy.h"
#include "view_model_test_support.h"

#include <chrono>
#include <sys/socket.h>
#include <thread>

namespace voltaro::testing {
namespace {

class SystemEventsTest : public ViewModelTest {
protected:
    // Made and started with `source` as its system events.
    BatteryMenuViewModel& startedWith(std::shared_ptr<SystemEventSource> source) {
        auto deps = dependencies();
        deps.systemEvents = std::move(source);
        viewModel_ = BatteryMenuViewModel::create(std::move(deps));
        viewModel_->start();
        drain();
        return *viewModel_;
    }

    // Runs the executors until `done` holds; events from a watch's thread arrive at any moment.
    // The limit is far beyond any normal delay, so a broken path fails instead of hanging.
    bool drainUntil(const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < limit) {
            drain();
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    std::vector<ProcessDrain> processes() {
        return {process(101, "editor", 3.0), process(102, "browser", 2.0)};
    }
    // On battery with a trustworthy reading.
    SamplingOutput onBattery() { return output(processes(), 5.0, battery(60, false, false), true); }
    // Just plugged in: the counters have not caught up yet.
    SamplingOutput justPluggedIn() {
        return output({process(101, "editor", 0.01)}, 0.05, battery(60, true, true), true);
    }
};

TEST_F(SystemEventsTest, EachEventHasItsReaction) {
    auto source = std::make_shared<FakeSystemEventSource>();
    sampling_->queueOutput(onBattery());
    startedWith(source);
    RuntimeLog::setMinimumLevel(RuntimeLogLevel::info);
    EXPECT_EQ(source->starts(), 1);
    ASSERT_EQ(sampling_->sampleForces(), (std::vector<bool>{false}));

    // Wake: one forced cycle at once.
    source->fire(SystemEvent::systemDidWake);
    drain();
    EXPECT_EQ(sampling_->sampleForces(), (std::vector<bool>{false, true}));
    EXPECT_EQ(log_.matching("Forcing refresh after system wake.").size(), 1u);

    // Power source: the forced cycle sees the adapter and the wait for a fresh reading begins,
    // showing the last trustworthy split and ticking every half second.
    sampling_->queueOutput(justPluggedIn());
    source->fire(SystemEvent::powerSourceDidChange);
    drain();
    EXPECT_EQ(sampling_->sampleForces(), (std::vector<bool>{false, true, true}));
    EXPECT_EQ(log_.matching("Forcing refresh after power source changed.").size(), 1u);
    EXPECT_TRUE(vm().awaitingFreshSnapshotAfterPowerChange());
    EXPECT_FALSE(vm().isOnBatteryPower());
    EXPECT_EQ(vm().currentInterval(), BatteryMenuViewModel::pendingPollingIntervalSeconds);
    EXPECT_EQ(vm().snapshot().processes.size(), 2u);

    // Low power: the published state and both surfaces follow, without a cycle.
    vm().setSamplingActivity(true, std::nullopt);
    drain();
    const auto samples = sampling_->sampleForces().size();
    lowPower_->enabled = true;
    source->fire(SystemEvent::lowPowerModeDidChange);
    drain();
    EXPECT_TRUE(vm().systemLowPowerModeEnabled());
    EXPECT_TRUE(vm().popoverRenderStore().state().systemLowPowerModeEnabled);
    EXPECT_EQ(sampling_->sampleForces().size(), samples);

    // A watch that cannot run is logged, and the rest goes on.
    RuntimeLog::setMinimumLevel(RuntimeLogLevel::warn);
    source->reportUnavailable("Wake from sleep is not watched: no system bus (No such file).");
    EXPECT_EQ(log_.matching("Wake from sleep is not watched: no system bus").size(), 1u);
}

TEST_F(SystemEventsTest, EventsAfterTheViewModelIsGoneHaveNoEffect) {
    auto source = std::make_shared<FakeSystemEventSource>();
    sampling_->queueOutput(onBattery());
    startedWith(source);
    const auto samples = sampling_->sampleForces().size();
    viewModel_.reset();
    source->fire(SystemEvent::systemDidWake);
    source->fire(SystemEvent::lowPowerModeDidChange);
    drain();
    EXPECT_EQ(sampling_->sampleForces().size(), samples);
}

TEST_F(SystemEventsTest, FixtureTreeChangesReachTheViewModel) {
    SysTreeCopy tree("platform-profile");
    SysTreeCopy supplies("battery-charge");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd uevents(fds[0]);
    std::vector<std::unique_ptr<SystemEventSource>> watches;
    watches.push_back(std::make_unique<PlatformProfileWatch>(tree.root()));
    watches.push_back(std::make_unique<PowerSupplyWatch>(supplies.root(), UniqueFd(fds[1])));
    // The view model reads the state from the same tree the watch looks at.
    lowPower_ = nullptr;
    auto deps = dependencies();
    deps.lowPowerModeState = std::make_shared<PlatformProfileLowPowerModeState>(tree.root());
    deps.systemEvents = std::make_shared<CombinedSystemEventSource>(std::move(watches));
    sampling_->queueOutput(onBattery());
    viewModel_ = BatteryMenuViewModel::create(std::move(deps));
    viewModel_->start();
    drain();
    vm().setSamplingActivity(true, std::nullopt);
    ASSERT_FALSE(vm().systemLowPowerModeEnabled());

    tree.write("firmware/acpi/platform_profile", "low-power");
    ASSERT_TRUE(
        drainUntil([&] { return vm().popoverRenderStore().state().systemLowPowerModeEnabled; }));
    EXPECT_TRUE(vm().systemLowPowerModeEnabled());
    tree.write("firmware/acpi/platform_profile", "balanced");
    ASSERT_TRUE(drainUntil([&] { return !vm().systemLowPowerModeEnabled(); }));

    // The adapter's uevent, with the tree changed, forces the cycle that starts the wait.
    sampling_->queueOutput(justPluggedIn());
    supplies.write("class/power_supply/ACAD/online", "1");
    const std::string event = std::string("change@/devices/ACPI0003:00/power_supply/ACAD") + '\0' +
                              "SUBSYSTEM=power_supply" + '\0';
    ASSERT_EQ(::send(uevents.get(), event.data(), event.size(), 0),
              static_cast<ssize_t>(event.size()));
    ASSERT_TRUE(drainUntil([&] { return vm().awaitingFreshSnapshotAfterPowerChange(); }));
    EXPECT_EQ(sampling_->sampleForces().back(), true);
}

TEST_F(SystemEventsTest, LogindWakeOnAPrivateBusForcesACycle) {
    PrivateDbus dbus;
    ASSERT_FALSE(dbus.address().empty());
    FakeLogind logind(dbus.address(), true);
    ASSERT_TRUE(logind.ready());
    sampling_->queueOutput(onBattery());
    const auto watch = std::make_shared<LogindWakeWatch>(dbus.address());
    startedWith(watch);
    ASSERT_TRUE(watch->waitUntilWatching(std::chrono::seconds(60)));
    RuntimeLog::setMinimumLevel(RuntimeLogLevel::info);
    ASSERT_EQ(sampling_->sampleForces(), (std::vector<bool>{false}));

    ASSERT_TRUE(logind.prepareForSleep(true));
    ASSERT_TRUE(logind.prepareForSleep(false));
    ASSERT_TRUE(drainUntil([&] { return sampling_->sampleForces().size() == 2; }));
    EXPECT_EQ(sampling_->sampleForces(), (std::vector<bool>{false, true}));
    EXPECT_EQ(log_.matching("Forcing refresh after system wake.").size(), 1u);
}

} // namespace
} // namespace voltaro::testing
