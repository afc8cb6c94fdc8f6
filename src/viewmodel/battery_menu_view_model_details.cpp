// The details window's read model for a period.

#include "viewmodel/battery_menu_view_model.h"

#include "viewmodel/details_read_model_window.h"

#include <utility>

namespace voltaro {

bool BatteryMenuViewModel::periodAwaitsHistoryCount(const GraphPeriodSpec& period) const {
    return historyBackfillRunning_ && !(period.seconds <= historyCountedSeconds_);
}

void BatteryMenuViewModel::loadDetailsReadModel(
    const GraphPeriodSpec& period, std::function<void(DetailsPipelineOutput)> completion) {
    // A period that reaches behind the replayed rows would show less than the history holds
    // while the older rows are still being counted: the request waits for the count to end (and
    // starts it, where a reload left it to now).
    if (periodAwaitsHistoryCount(period)) {
        detailsLoadsAwaitingHistory_.emplace_back(period, std::move(completion));
        startPendingBackfill();
        return;
    }
    // Runs to its end whether or not the view model still exists: the caller always gets an
    // answer.
    struct Request {
        GraphPeriodSpec period;
        SharedValue<DrainSnapshot> fallback;
        std::function<void(DetailsPipelineOutput)> completion;
    };
    auto request = std::make_shared<Request>();
    request->period = period;
    request->fallback = sharedDetailsSnapshot();
    request->completion = std::move(completion);
    auto store = frontendAggregationStore_;
    auto history = sharedSnapshotHistory_;
    auto background = backgroundQueue_;
    auto rebuild = deps_.rebuildDetails;
    MainExecutor* main = &main_;
    background->post([=] {
        auto synthetic = store->syntheticBuckets(request->period, *request->fallback);
        // Only the stored rows the merge keeps are read: where the averaged buckets cover the
        // period, those before their data.
        auto stored = history->fetchNewestWindowBefore(request->period.seconds,
                                                       request->period.graphMaxPoints,
                                                       storedRowsChartedBefore(synthetic));
        // The merge and the pipeline need nothing of the main thread: done here, a refresh
        // wakes it once, for the answer.
        const auto window = mergedDetailsWindow(std::move(synthetic), std::move(stored));
        auto output = std::make_shared<DetailsPipelineOutput>(
            rebuild(window.snapshots, window.coveredSeconds, *request->fallback,
                    request->period.seconds, request->period.graphMaxPoints));
        main->post([request, output] { request->completion(std::move(*output)); });
    });
}

} // namespace voltaro
