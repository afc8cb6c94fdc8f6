#include "sampling/snapshot_history_writer.h"
#include "view_model_test_support.h"

namespace voltaro::testing {
namespace {

using HistoryReloadTest = ViewModelTest;
using EstimateReportRefreshTest = ViewModelTest;

// Stored snapshots 5 s apart, ending 60 s before the start of the virtual clock.
std::vector<DrainSnapshot> storedSnapshots(int count, const Clock& clock) {
    std::vector<DrainSnapshot> snapshots;
    for (int i = 0; i < count; ++i) {
        DrainSnapshot snapshot;
        snapshot.timestamp = clock.now().addingSeconds(-60.0 - 5.0 * (count - 1 - i));
        snapshot.totalDischargeW = 10.0 + i;
        snapshot.processes = {process(300 + i, "stored" + std::to_string(i), 1.0 + i)};
        snapshot.powerContext = PowerUsageContext{true, 90.0 - i * 0.1};
        snapshot.batteryStatus = battery(90.0 - i * 0.1, false, false);
        snapshots.push_back(snapshot);
    }
    return snapshots;
}

TEST_F(HistoryReloadTest, FillsTheMemoriesFromTheStoredSnapshots) {
    history_->readModel.snapshots = storedSnapshots(20, clock_);
    history_->readModel.energyUsageSummary = {1.5, 1.0, 0.2, 0.01};
    const auto& latest = history_->readModel.snapshots.back();
    std::optional<DrainSnapshot> shownAtFirstSample;
    std::int64_t revisionAtFirstSample = 0;
    sampling_->onSample = [&] {
        runMain(); // the reload, queued before the sample, is applied
        shownAtFirstSample = vm().snapshot();
        revisionAtFirstSample = vm().detailsHistoryRevision();
        sampling_->onSample = nullptr;
    };
    started();
    ASSERT_TRUE(shownAtFirstSample);
    EXPECT_EQ(*shownAtFirstSample, latest);
    // The reload, and at once the end of the count: 20 rows are the whole history.
    EXPECT_EQ(revisionAtFirstSample, 2);
    // The first sample attributes nothing, so the stored latest stays on screen and merges
    // with itself in the ring and the presentation list.
    EXPECT_EQ(vm().snapshotHistory().count(), 20);
    EXPECT_EQ(vm().recentPresentationSnapshots()->size(), 12u);
    EXPECT_EQ(vm().recentPresentationSnapshots()->front(), history_->readModel.snapshots[8]);
    EXPECT_EQ(vm().snapshotHistory().lastHistoryAppendAt(), latest.timestamp);
    EXPECT_EQ(vm().lastStableSnapshot(), latest);
    EXPECT_TRUE(vm().isOnBatteryPower());
    ASSERT_TRUE(vm().batteryRuntimeInfo());
    EXPECT_NEAR(vm().batteryRuntimeInfo()->levelPercent, 88.1, 1e-9);
    // The reload rendered every surface; the cycle's replacement reached only the revision, as
    // the details window is hidden. Fewer rows than the replay reads are the whole history:
    // nothing older is left to count.
    EXPECT_EQ(vm().detailsHistoryRenderStore().state().revision, 1);
    EXPECT_EQ(vm().detailsHistoryRevision(), 3);
    EXPECT_FALSE(vm().historyBackfillRunning());
    EXPECT_EQ(vm().cachedPopoverSummary().topProcesses.front().process.name, "stored19");
}

// Once a damaged history was mended or replaced with its readable rows, it is read again: what
// was read before may have come back empty, and the long periods stayed low until a restart.
TEST_F(HistoryReloadTest, AChangedHistoryIsReadAgain) {
    started();
    drain();
    const int fetches = history_->readModelFetches;
    EXPECT_LT(vm().snapshotHistory().count(), 20);
    history_->readModel.snapshots = storedSnapshots(20, clock_);
    center_.post(std::string(SnapshotHistoryWriter::historyChangedNotification));
    drain();
    EXPECT_EQ(history_->readModelFetches, fetches + 1);
    EXPECT_GE(vm().snapshotHistory().count(), 20);
}

TEST_F(HistoryReloadTest, ReloadAgainstALiveCycle) {
    struct Case {
        const char* name;
        double storedOffsetSeconds; // of the stored latest, from the live sample's time
        bool applied;
    };
    const Case cases[] = {{"older stored state", -30.0, false}, {"newer stored state", 30.0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sampling_ = std::make_shared<FakeSampling>(clock_);
        history_ = std::make_shared<FakeHistory>();
        auto stored = storedSnapshots(5, clock_);
        const double shift =
            c.storedOffsetSeconds - stored.back().timestamp.secondsSince(clock_.now());
        for (auto& snapshot : stored) {
            snapshot.timestamp = snapshot.timestamp.addingSeconds(shift);
        }
        history_->readModel.snapshots = stored;
        history_->readModel.energyUsageSummary = {2.0, 2.0, 0.5, 0.0};
        sampling_->queueOutput(output({process(1, "live", 2.0)}, 2.0, battery(42, false, false)));
        // The read answers only after the first live cycle has published.
        history_->onFetchHistory = [this] { drain(); };
        started();

        EXPECT_EQ(vm().snapshotHistory().count(), 5); // the ring is the stored one
        EXPECT_EQ(vm().energyUsageSummary(), history_->readModel.energyUsageSummary);
        if (c.applied) {
            EXPECT_EQ(vm().snapshot(), stored.back());
            EXPECT_NEAR(vm().batteryRuntimeInfo()->levelPercent, 89.6, 1e-9);
            EXPECT_EQ(vm().cachedPopoverSummary().topProcesses.front().process.name, "stored4");
        } else {
            EXPECT_EQ(vm().snapshot().processes.front().name, "live");
            EXPECT_EQ(vm().batteryRuntimeInfo()->levelPercent, 42);
            EXPECT_EQ(vm().cachedPopoverSummary().topProcesses.front().process.name, "live");
            EXPECT_EQ(vm().currentSystemTotalW(), 2.0);
            EXPECT_EQ(vm().lastStableSnapshot()->processes.front().name, "live");
        }
    }
}

TEST_F(HistoryReloadTest, AnEmptyDatabaseEmptiesTheMemoriesAndKeepsTheSnapshot) {
    auto& viewModel = make();
    const auto constructed = viewModel.snapshot();
    bool checked = false;
    sampling_->onSample = [&] {
        runMain();
        EXPECT_EQ(viewModel.snapshot(), constructed);
        EXPECT_EQ(viewModel.snapshotHistory().count(), 0);
        EXPECT_EQ(viewModel.cachedPopoverSummary(), CachedPopoverSummary::empty());
        // The reload, then the end of its (empty) backfill.
        EXPECT_EQ(viewModel.detailsHistoryRevision(), 2);
        checked = true;
        sampling_->onSample = nullptr;
    };
    viewModel.start();
    drain();
    EXPECT_TRUE(checked);
}

// --- Estimate report -------------------------------------------------------------------------

TEST_F(EstimateReportRefreshTest, RereadsAtMostEveryTwentySecondsAfterTheHistoryWasLoadedAgain) {
    EstimateTrackingRow row;
    row.id = 1;
    row.status = EstimateTrackingStatus::evaluated;
    row.powerErrorW = -2.0;
    history_->rows = {row};
    pollingInterval_ = 1.0;
    sampling_->queueOutput(output({process(1, "a", 1.0)}, 1.0));
    started();
    EXPECT_EQ(vm().estimateTrackingReport().capturedCount, 1);
    EXPECT_EQ(vm().estimateTrackingReport().meanAbsPowerErrorW, 2.0);
    EXPECT_EQ(history_->lastEstimateLimit, 600);
    // The start-up reload and the first cycle's refresh both fetched.
    const int fetches = history_->estimateFetches;
    // Nothing of the program writes estimate rows: while the history stays as loaded, the
    // cycles read none.
    advance(40.0);
    EXPECT_EQ(history_->estimateFetches, fetches);
    // A history loaded again (mended or replaced) may hold others.
    history_->rows = {};
    center_.post(std::string(SnapshotHistoryWriter::historyChangedNotification));
    advance(1.0);
    EXPECT_EQ(history_->estimateFetches, fetches + 1);
    EXPECT_EQ(vm().estimateTrackingReport(), EstimateTrackingReport::empty());
    // Again within 20 s of that read: the next cycles wait for the 20 s to pass.
    history_->rows = {row};
    center_.post(std::string(SnapshotHistoryWriter::historyChangedNotification));
    advance(19.0);
    EXPECT_EQ(history_->estimateFetches, fetches + 1);
    advance(1.0);
    EXPECT_EQ(history_->estimateFetches, fetches + 2);
    EXPECT_EQ(vm().estimateTrackingReport().capturedCount, 1);
}

TEST_F(EstimateReportRefreshTest, AWallClockSetBackDoesNotStopTheRefresh) {
    pollingInterval_ = 1.0;
    sampling_->queueOutput(output({process(1, "a", 1.0)}, 1.0));
    started();
    const int fetches = history_->estimateFetches;
    clock_.shiftWall(-3600.0);
    center_.post(std::string(SnapshotHistoryWriter::historyChangedNotification));
    advance(20.0);
    EXPECT_EQ(history_->estimateFetches, fetches + 1);
}

} // namespace
} // namespace voltaro::testing
