// The estimate-accuracy report read from the stored estimate rows.

#include "viewmodel/battery_menu_view_model.h"

#include "viewmodel/battery_menu_view_model_internal.h"

namespace voltaro {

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
    auto history = sharedSnapshotHistory_;
    await(
        *backgroundQueue_,
        [history] { return history->fetchEstimateRows(estimateReportFetchLimit); },
        [now, then](Self& self, std::vector<EstimateTrackingRow> rows) {
            self.publish(self.estimateTrackingReport_, buildEstimateTrackingReport(rows));
            self.lastEstimateReportRefreshAt_ = now;
            then(self);
        });
}

void BatteryMenuViewModel::reloadEstimateTrackingState() {
    postToMain([](Self& self) {
        auto history = self.sharedSnapshotHistory_;
        self.await(
            *self.backgroundQueue_,
            [history] { return history->fetchEstimateRows(estimateReportFetchLimit); },
            [](Self& self, std::vector<EstimateTrackingRow> rows) {
                self.publish(self.estimateTrackingReport_, buildEstimateTrackingReport(rows));
                self.lastEstimateReportRefreshAt_ = self.clock_.sinceBootNow();
            });
    });
}

} // namespace voltaro
