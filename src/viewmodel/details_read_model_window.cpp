#include "viewmodel/details_read_model_window.h"

#include "details/details_data_pipeline.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace voltaro {

namespace {

// Where the buckets' data begins (the first of equal minima).
Date bucketsDataStart(const std::vector<FrontendAggregationStore::SyntheticBucket>& synthetic) {
    Date cutoff = synthetic.front().dataStart;
    for (const auto& bucket : synthetic) {
        if (bucket.dataStart < cutoff) {
            cutoff = bucket.dataStart;
        }
    }
    return cutoff;
}

} // namespace

std::optional<Date>
storedRowsChartedBefore(const std::vector<FrontendAggregationStore::SyntheticBucket>& synthetic) {
    if (synthetic.size() < 2) {
        return std::nullopt;
    }
    return bucketsDataStart(synthetic);
}

DetailsWindowInput
mergedDetailsWindow(std::vector<FrontendAggregationStore::SyntheticBucket> synthetic,
                    std::vector<DrainSnapshot> stored) {
    DetailsWindowInput merged;
    if (synthetic.empty()) {
        merged.coveredSeconds.assign(stored.size(), 0.0);
        merged.snapshots = std::move(stored);
        return merged;
    }
    // The stored rows count up to where the buckets' data begins, not their start: a bucket can
    // begin long before the first row the aggregation saw (after a restart, say).
    const Date cutoff = bucketsDataStart(synthetic);
    const bool drawStoredRows = synthetic.size() < 2;
    std::vector<DrainSnapshot> window;
    std::vector<double> covered;
    window.reserve(stored.size() + synthetic.size());
    covered.reserve(stored.size() + synthetic.size());
    for (auto& snapshot : stored) {
        if (snapshot.timestamp < cutoff) {
            window.push_back(std::move(snapshot));
            covered.push_back(0.0);
        } else if (drawStoredRows) {
            window.push_back(std::move(snapshot));
            covered.push_back(DetailsDataPipeline::kDrawnOnlySeconds);
        }
    }
    for (auto& bucket : synthetic) {
        window.push_back(std::move(bucket.snapshot));
        covered.push_back(bucket.coveredSeconds);
    }
    // A NaN time sorts first, so the order stays strict and weak.
    const auto key = [&](std::size_t i) {
        const double t = window[i].timestamp.secondsSinceReferenceDate;
        return std::isnan(t) ? -std::numeric_limits<double>::infinity() : t;
    };
    std::vector<std::size_t> order(window.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
    merged.snapshots.reserve(order.size());
    merged.coveredSeconds.reserve(order.size());
    for (std::size_t i : order) {
        merged.snapshots.push_back(std::move(window[i]));
        merged.coveredSeconds.push_back(covered[i]);
    }
    return merged;
}

} // namespace voltaro
