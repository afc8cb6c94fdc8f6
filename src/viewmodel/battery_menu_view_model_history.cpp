// Loading the stored history into the in-memory history and presentation snapshots.

#include "viewmodel/battery_menu_view_model.h"

#include "core/benchmark_component.h"
#include "runtime/heap_release.h"
#include "viewmodel/battery_menu_view_model_internal.h"

#include <algorithm>
#include <utility>

namespace voltaro {

using view_model_internal::kComponent;

void BatteryMenuViewModel::reloadSnapshotHistory(std::optional<std::int64_t> limit) {
    // A newer reload supersedes this one: its main-thread part then does nothing.
    const std::uint64_t generation = ++historyReloadGeneration_;
    const std::int64_t rows = limit.value_or(historyReloadLimit);
    auto history = sharedSnapshotHistory_;
    auto store = frontendAggregationStore_;
    await(
        *backgroundQueue_,
        [history, store, rows] {
            auto readModel = history->fetchHistoryReadModel(rows);
            store->reset(readModel.snapshots);
            return std::make_pair(std::move(readModel), store->recentHourSummary());
        },
        [generation](Self& self, std::pair<SnapshotHistoryReadModel, FrontendHourSummary> result) {
            if (generation != self.historyReloadGeneration_) {
                return;
            }
            const std::string correlationID =
                self.componentProfiler_.makeCorrelationID("reload-history");
            self.componentProfiler_.measureSyncCall(
                BenchmarkComponent::appUIReloadSnapshotHistory, std::nullopt, correlationID,
                {{"snapshotCount", std::to_string(result.first.snapshots.size())}}, [&] {
                    self.applyHistoryReload(result.first, result.second);
                    self.applyVisibleRenderStates(correlationID, true);
                    self.markFirstHistoryLoadComplete(result.first.snapshots.size());
                });
            // The read model of up to 1500 whole snapshots is gone once applied; give the pages
            // its many small blocks held back to the system instead of keeping them in the heap.
            result = {};
            releaseFreedHeapMemory();
        });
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
