#pragma once

#include "core/date.h"
#include "core/drain_snapshot.h"
#include "viewmodel/history_entry.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace voltaro {

// The modelled minutes of battery use left. Prefers the battery's remaining energy over its
// discharge power; otherwise fuses the drain rate measured from the level's fall in the recent
// history with the one the present power implies, and a stabiliser limits how fast the shown
// figure moves. Rates are percent of capacity per hour. Main thread only (it keeps the
// stabiliser's state).
class RuntimeEstimator {
public:
    static constexpr std::int64_t longestEstimateMinutes = 1440;

    // One on-battery point of the history: timestamp, level and total power.
    struct Point {
        Date timestamp{};
        double levelPercent = 0.0;
        double totalDischargeW = 0.0;
    };

    // Minutes left for a sample on battery, or none. 0 for an empty battery (the stabiliser is
    // then left alone); a positive result passes through the stabiliser. `history` is the
    // in-memory history, oldest first.
    std::optional<std::int64_t>
    modeledRuntimeMinutes(const BatteryStatusSample& status, double totalDischargeW, Date now,
                          std::span<const InMemoryHistoryEntry> history);

    // Moves the last estimate towards `newMinutes` by at most a step that grows with the time
    // since it; the first estimate passes unchanged.
    std::int64_t stabilizedRuntimeEstimate(std::int64_t newMinutes, Date now);

    // The history's points that were on battery with a known level, in history order.
    static std::vector<Point> onBatteryPoints(std::span<const InMemoryHistoryEntry> history);
    // The 10, 30 and 90 minute rates weighted 0.45, 0.35 and 0.20 over those that exist.
    static std::optional<double>
    blendedHistoricalDrainRatePctPerHour(std::span<const Point> points);
    // The mean of the window's overall slope and its median interval slope, each when plausible.
    static std::optional<double> historicalDrainRatePctPerHour(std::span<const Point> points,
                                                               double windowMinutes);
    // The median, over the last six hours, of each interval's drain rate per watt.
    static std::optional<double> historicalPercentPerHourPerWatt(std::span<const Point> points);
    // Both rates weighted towards the history; one valid rate alone; else none.
    static std::optional<double>
    fusedDrainRatePctPerHour(std::optional<double> historyRatePctPerHour,
                             std::optional<double> powerRatePctPerHour);
    static std::optional<double> median(std::vector<double> values);

    std::optional<std::int64_t> lastModeledRuntimeMinutes() const {
        return lastModeledRuntimeMinutes_;
    }
    // Absent until the first estimate (the distant past).
    std::optional<Date> lastModeledRuntimeAt() const { return lastModeledRuntimeAt_; }

private:
    std::optional<std::int64_t> lastModeledRuntimeMinutes_;
    std::optional<Date> lastModeledRuntimeAt_;
};

} // namespace voltaro
