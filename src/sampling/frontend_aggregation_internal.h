#pragma once

// What the aggregation store's source files share and no caller needs.

#include "sampling/frontend_aggregation_store.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace voltaro::aggregation {

// A gap between two snapshots counts at most its last minute.
constexpr double kMaxIntervalSeconds = 60.0;

// Running totals at or below this are left out of the hour's figures, and dropped once their
// buckets are gone.
constexpr double kRunningTotalFloorWh = 1e-6;

// floor(unixSeconds / width) when it is a whole number a 64-bit integer holds; dates that are
// not finite, or absurdly far away, have no bucket.
inline std::optional<std::int64_t> bucketNumber(double unixSeconds, double width) {
    const double q = std::floor(unixSeconds / width);
    if (!(q >= -9.0e18 && q <= 9.0e18)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(q);
}

// A strict weak order on times that puts NaN last instead of breaking the sort.
inline bool earlier(Date a, Date b) {
    const bool aNaN = std::isnan(a.secondsSinceReferenceDate);
    const bool bNaN = std::isnan(b.secondsSinceReferenceDate);
    if (aNaN || bNaN) {
        return !aNaN && bNaN;
    }
    return a.secondsSinceReferenceDate < b.secondsSinceReferenceDate;
}

// The row that stands for a group in the buckets: the representative's own identity and figures
// under the group's name, drawing `drainW`.
ProcessDrain representativeRow(const ProcessDrain& base, const std::string& name, double drainW);
// The same into an existing row.
void assignRepresentativeRow(ProcessDrain& row, const ProcessDrain& base, const std::string& name,
                             double drainW);

} // namespace voltaro::aggregation

namespace voltaro {

template <typename HoldRow>
void FrontendAggregationStore::RangeState::addProcessEnergy(Bucket& bucket,
                                                            const SharedIdentity& identity,
                                                            double wh, bool latest, HoldRow&& row) {
    auto& held = bucket.processRowsByIdentity[identity];
    held.wh += wh;
    if (keepsRowTotals_) {
        addHourEnergy(identity, wh);
    }
    if (!held.representative) {
        held.representative = row();
    } else if (latest) {
        Held<HeldRow> next = row();
        if (next != held.representative) {
            std::swap(held.representative, next);
            representatives_->release(next);
        }
    }
}

template <typename Segment, typename OnSlice>
void FrontendAggregationStore::RangeState::integrateSlices(const Segment& segment, Date startTime,
                                                           Date endTime, std::optional<Date> newest,
                                                           OnSlice&& onSlice) {
    const double end = endTime.unixSeconds();
    double cursor = startTime.unixSeconds();
    if (!(end > cursor) || !std::isfinite(end) || !std::isfinite(cursor)) {
        return;
    }
    const double keptFrom =
        newest ? newest->unixSeconds() - periodSeconds() : -std::numeric_limits<double>::infinity();
    const auto& c = segment.components;
    while (cursor < end) {
        const auto number = aggregation::bucketNumber(cursor, bucketWidth_);
        if (!number) {
            return;
        }
        const double bucketStart = bucketWidth_ * static_cast<double>(*number);
        const double bucketEnd = bucketStart + bucketWidth_;
        const double sliceEnd = end < bucketEnd ? end : bucketEnd;
        const double dt = sliceEnd - cursor;
        if (!(dt > 0.0)) {
            return;
        }
        const auto slot = index(*number);
        if (newest) {
            const auto& held = buckets_[slot];
            const bool heldIsLater =
                held.bucketStart && held.bucketStart->unixSeconds() > bucketStart;
            if (!(bucketEnd > keptFrom) || heldIsLater) {
                cursor = sliceEnd;
                continue;
            }
        }
        rollBucketIfNeeded(slot, Date::fromUnixSeconds(bucketStart));
        auto& bucket = buckets_[slot];

        const double h = dt / 3600.0;
        // History added behind the newest data keeps the bucket's later state and rows.
        const bool latest = !bucket.dataEnd || !(sliceEnd < *bucket.dataEnd);
        bucket.accumulatedDuration += dt;
        if (!bucket.dataStart || cursor < *bucket.dataStart) {
            bucket.dataStart = cursor;
        }
        if (latest) {
            bucket.dataEnd = sliceEnd;
        }
        bucket.totalWh += h * segment.totalDischargeW;
        bucket.screenWh += h * nonNegative(c.screenW);
        bucket.usbWh += h * nonNegative(c.usbW);
        bucket.cpuWh += h * nonNegative(c.cpuW);
        bucket.gpuWh += h * nonNegative(c.gpuW);
        bucket.aneWh += h * nonNegative(c.aneW);
        bucket.ramWh += h * nonNegative(c.ramW);
        bucket.pciWh += h * nonNegative(c.pciW);
        bucket.unattributedWh += h * nonNegative(segment.unattributedW);
        if (latest) {
            bucket.batteryLevelPercent = segment.batteryLevelPercent;
            bucket.onBatteryPower = segment.onBatteryPower;
        }
        rollingTotalWh_ += h * segment.totalDischargeW;
        onSlice(slot, bucket, h, latest);
        cursor = sliceEnd;
    }
}

} // namespace voltaro
