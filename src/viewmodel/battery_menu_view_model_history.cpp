// Loading the stored history into the in-memory history and presentation snapshots.

#include "viewmodel/battery_menu_view_model.h"

#include "core/benchmark_component.h"
#include "runtime/heap_release.h"
#include "viewmodel/battery_menu_view_model_internal.h"

#include <algorithm>
#include <utility>

namespace voltaro {

using view_model_internal::kComponent;

namespace {

struct HistoryReload {
    SnapshotHistoryReadModel readModel;
    FrontendHourSummary hour;
};

} // namespace

void BatteryMenuViewModel::reloadSnapshotHistory(std::optional<std::int64_t> limit) {
    // A newer reload supersedes this one: its main-thread part then does nothing.
    const std::uint64_t generation = ++historyReloadGeneration_;
    // Until the stored history is counted again, the details periods wait for it.
    historyBackfillRunning_ = true;
    historyCountedSeconds_ = 0.0;
    pendingBackfill_.reset();
    const std::int64_t rows = limit.value_or(historyReloadLimit);
    auto history = sharedSnapshotHistory_;
    auto store = frontendAggregationStore_;
    await(
        *backgroundQueue_,
        [history, store, rows] {
            // Every start counts from the stored rows alone: the newest now, the older ones
            // when a period needs them.
            HistoryReload reload;
            reload.readModel = history->fetchHistoryReadModel(rows);
            store->reset(reload.readModel.snapshots);
            reload.hour = store->recentHourSummary();
            return reload;
        },
        [generation, rows](Self& self, HistoryReload reload) {
            if (generation != self.historyReloadGeneration_) {
                return;
            }
            const auto& snapshots = reload.readModel.snapshots;
            // Fewer rows than asked for are the whole history: nothing older is left to count.
            const bool olderRowsLeft =
                !snapshots.empty() && static_cast<std::int64_t>(snapshots.size()) >= rows;
            if (olderRowsLeft) {
                self.historyCountedSeconds_ =
                    snapshots.back().timestamp.secondsSince(snapshots.front().timestamp);
            }
            const std::string correlationID =
                self.componentProfiler_.makeCorrelationID("reload-history");
            self.componentProfiler_.measureSyncCall(
                BenchmarkComponent::appUIReloadSnapshotHistory, std::nullopt, correlationID,
                {{"snapshotCount", std::to_string(snapshots.size())}}, [&] {
                    self.applyHistoryReload(reload.readModel, reload.hour);
                    self.applyVisibleRenderStates(correlationID, true);
                    self.markFirstHistoryLoadComplete(snapshots.size());
                });
            const std::optional<Date> oldestReplayed =
                olderRowsLeft ? std::optional<Date>(snapshots.front().timestamp) : std::nullopt;
            // The replay's rows are freed here, so that the hand-back below or at the count's end
            // returns their pages.
            reload = {};
            if (!oldestReplayed) {
                self.finishHistoryBackfill();
                return;
            }
            // The replay holds the newest rows only; the older ones of the longest period follow
            // in pages, behind the live samples, once a details period needs them. The periods
            // the replay covers are answered now.
            self.pendingBackfill_ = PendingBackfill{generation, *oldestReplayed};
            auto waiting = std::move(self.detailsLoadsAwaitingHistory_);
            self.detailsLoadsAwaitingHistory_.clear();
            for (auto& [period, completion] : waiting) {
                self.loadDetailsReadModel(period, std::move(completion));
            }
            // Their pages go back at once, as at the end of a count, rather than stay with the
            // idle program until a periodic look finds them.
            self.backgroundQueue_->post([] { releaseFreedHeapMemory(); });
        });
}

namespace {

// The longest period the aggregation keeps.
constexpr double kLongestPeriodSeconds = 604800.0;

struct BackfillPage {
    // Where the next page ends; none when the longest period is read.
    std::optional<Date> nextCursor;
    FrontendHourSummary hour;
};

// One page of stored rows ending at `cursor`, every row of it, added behind the aggregation's
// data. The page is read as the aggregation needs it (figures, and names once per distinct set),
// not as whole snapshots.
BackfillPage prependPage(SnapshotHistoryReading& history, FrontendAggregationStore& store,
                         Date cursor, double pageSeconds) {
    BackfillPage page;
    const auto newest = store.lastSnapshot();
    if (!newest) {
        return page;
    }
    const Date oldest = newest->timestamp.addingSeconds(-kLongestPeriodSeconds);
    const double span = std::min(pageSeconds, cursor.secondsSince(oldest));
    if (!(span > 0.0)) {
        return page;
    }
    const auto coverageStart = store.coverageStart();
    const auto rows = history.fetchAggregationPage(span, cursor);
    store.prependOlder(rows, coverageStart, [&history](const std::vector<ProcessRowKey>& keys) {
        return history.fetchSourceFlags(keys);
    });
    page.hour = store.recentHourSummary();
    const Date next = cursor.addingSeconds(-span);
    if (!(oldest < next)) {
        return page;
    }
    // An empty page (a pause) goes on only while older rows remain.
    if (rows.snapshots.empty() &&
        history.fetchSnapshotsInWindow(next.secondsSince(oldest), 1, next).empty()) {
        return page;
    }
    page.nextCursor = next;
    return page;
}

} // namespace

void BatteryMenuViewModel::extendAggregationBackwards(std::uint64_t generation, Date cursor) {
    auto history = sharedSnapshotHistory_;
    auto store = frontendAggregationStore_;
    await(
        *backgroundQueue_,
        [history, store, cursor] {
            return prependPage(*history, *store, cursor, aggregationPageSeconds);
        },
        [generation](Self& self, BackfillPage page) {
            if (generation != self.historyReloadGeneration_) {
                return;
            }
            self.cachedHourSummary_ = std::move(page.hour);
            if (page.nextCursor) {
                self.extendAggregationBackwards(generation, *page.nextCursor);
                return;
            }
            self.finishHistoryBackfill();
        });
}

void BatteryMenuViewModel::startPendingBackfill() {
    if (!pendingBackfill_) {
        return;
    }
    const PendingBackfill pending = *pendingBackfill_;
    pendingBackfill_.reset();
    extendAggregationBackwards(pending.generation, pending.cursor);
}

void BatteryMenuViewModel::finishHistoryBackfill() {
    historyBackfillRunning_ = false;
    // Every period now counts the whole stored history: an open details window reads it again,
    // and the periods asked for meanwhile are answered.
    ++detailsHistoryRevision_;
    applyVisibleRenderStates(componentProfiler_.makeCorrelationID("history-backfill"), false);
    auto waiting = std::move(detailsLoadsAwaitingHistory_);
    detailsLoadsAwaitingHistory_.clear();
    for (auto& [period, completion] : waiting) {
        loadDetailsReadModel(period, std::move(completion));
    }
    // The reload and the pages freed many small blocks; hand them back to the system once.
    backgroundQueue_->post([] { releaseFreedHeapMemory(); });
}

void BatteryMenuViewModel::applyHistoryReload(const SnapshotHistoryReadModel& readModel,
                                              const FrontendHourSummary& hour) {
    const auto& snapshots = readModel.snapshots;
    history_.replaceAll(snapshots, readModel.energyUsageSummary);
    publish(energyUsageSummary_, readModel.energyUsageSummary);
    ++detailsHistoryRevision_;
    cachedHourSummary_ = hour;
    const std::size_t keep =
        std::min<std::size_t>(snapshots.size(), maxRecentPresentationSnapshots);
    recentPresentationSnapshots_ = std::make_shared<std::vector<DrainSnapshot>>(
        snapshots.end() - static_cast<std::ptrdiff_t>(keep), snapshots.end());

    // A reload that finishes after a live cycle must not roll the live state back: its latest
    // stored snapshot counts only when it is newer than what is shown.
    const bool stale = hasPublishedLiveSnapshot_ &&
                       (snapshots.empty() || !(snapshots.back().timestamp > snapshot_.timestamp));
    if (stale) {
        return;
    }
    if (snapshots.empty()) {
        cachedPopoverSummary_ = CachedPopoverSummary::empty();
        popoverRepresentatives_.clear();
        popoverRowsStale_ = false;
        return;
    }
    const DrainSnapshot& latest = snapshots.back();
    publish(currentSystemTotalW_, latest.totalDischargeW);
    const DrainSnapshot* previous = lastStableSnapshot_ ? &*lastStableSnapshot_ : &snapshot_;
    publish(snapshot_,
            DrainSnapshot(SamplingLoop::preferredVisibleAttributionSnapshot(latest, previous)));
    if (!latest.processes.empty()) {
        lastStableSnapshot_ = latest;
    }
    if (latest.powerContext) {
        isOnBatteryPower_ = latest.powerContext->onBatteryPower;
    }
    publish(trackerCurrentDrainW_, history_.trackerPower(snapshot_));
    if (latest.batteryStatus) {
        publish(batteryRuntimeInfo_,
                std::optional<BatteryRuntimeInfo>(buildBatteryRuntimeInfo(
                    *latest.batteryStatus, latest.totalDischargeW, clock_.now())));
    }
    refreshCachedPopoverSummaryFromCurrentState();
}

void BatteryMenuViewModel::markFirstHistoryLoadComplete(std::size_t snapshotCount) {
    if (hasCompletedFirstHistoryLoad_) {
        return;
    }
    hasCompletedFirstHistoryLoad_ = true;
    componentProfiler_.endSpan(firstHistoryLoadSpan_,
                               {{"snapshotCount", std::to_string(snapshotCount)}});
    firstHistoryLoadSpan_.reset();
}

} // namespace voltaro
