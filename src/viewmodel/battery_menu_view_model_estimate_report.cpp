// The estimate-accuracy report read from the stored estimate rows.

#include "viewmodel/battery_menu_view_model.h"

#include "viewmodel/battery_menu_view_model_internal.h"

namespace voltaro {

// Keeps the published estimate report in step with the stored estimate rows, which are read on the
// background queue before the report is built and published in the main continuation. The refresh
// here returns early, still calling its continuation, when the last one is too recent or no
// history reload has begun since the rows were read; force skips both checks. The reload below has
// neither check, and both record the time and generation the first relies on.
void BatteryMenuViewModel::refreshEstimateTrackingReport(bool force,
                                                         const std::string& /*parentCorrelationID*/,
                                                         Continuation then) {
    const SteadyTime now = clock_.sinceBootNow();
    if (!force && lastEstimateReportRefreshAt_ &&
        std::chrono::duration<double>(now - *lastEstimateReportRefreshAt_).count() <
            estimateReportRefreshSeconds) {
        then(*this);
        return;
    }
    // The rows read last are still those the history holds: no read, and nothing to publish.
    if (!force && estimateReportReadAtGeneration_ == historyReloadGeneration_) {
        then(*this);
        return;
    }
    auto history = sharedSnapshotHistory_;
    // Taken before the read: a reload that starts meanwhile raises the counter, so the next
    // refresh sees a difference and reads again.
    const std::uint64_t generation = historyReloadGeneration_;
    await(
        *backgroundQueue_,
        [history] { return history->fetchEstimateRows(estimateReportFetchLimit); },
        [now, generation, then](Self& self, std::vector<EstimateTrackingRow> rows) {
            self.publish(self.estimateTrackingReport_, buildEstimateTrackingReport(rows));
            self.lastEstimateReportRefreshAt_ = now;
            self.estimateReportReadAtGeneration_ = generation;
            then(self);
        });
}

void BatteryMenuViewModel::reloadEstimateTrackingState() {
    postToMain([](Self& self) {
        auto history = self.sharedSnapshotHistory_;
        const std::uint64_t generation = self.historyReloadGeneration_;
        self.await(
            *self.backgroundQueue_,
            [history] { return history->fetchEstimateRows(estimateReportFetchLimit); },
            [generation](Self& self, std::vector<EstimateTrackingRow> rows) {
                self.publish(self.estimateTrackingReport_, buildEstimateTrackingReport(rows));
                // Counted from the end of this read, whereas the refresh above counts from its
                // start.
                self.lastEstimateReportRefreshAt_ = self.clock_.sinceBootNow();
                self.estimateReportReadAtGeneration_ = generation;
            });
    });
}

} // namespace voltaro
