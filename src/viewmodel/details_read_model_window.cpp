#include "viewmodel/details_read_model_window.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace voltaro {

DetailsWindowInput
mergedDetailsWindow(std::vector<FrontendAggregationStore::SyntheticBucket> synthetic,
                    std::vector<DrainSnapshot> stored) {
    DetailsWindowInput merged;
    if (synthetic.empty() || (synthetic.size() < 2 && !stored.empty())) {
        merged.coveredSeconds.assign(stored.size(), 0.0);
        if (synthetic.size() == 1) {
            // The stored rows draw the line; those inside the bucket share its sampled time
            // equally (the read keeps every n-th row, so each stands for as many samples), which
            // keeps the bucket's energy instead of the capped gaps between thinned rows.
            const auto& bucket = synthetic.front();
            const auto inside = [&](const DrainSnapshot& s) {
                return !(s.timestamp < bucket.bucketStart);
            };
            const auto count =
                static_cast<double>(std::count_if(stored.begin(), stored.end(), inside));
            for (std::size_t i = 0; i < stored.size(); ++i) {
                if (inside(stored[i])) {
                    merged.coveredSeconds[i] = bucket.coveredSeconds / count;
                }
            }
        }
        merged.snapshots = std::move(stored);
        return merged;
    }
    Date cutoff = synthetic.front().bucketStart;
    for (const auto& bucket : synthetic) {
        if (bucket.bucketStart < cutoff) {
            cutoff = bucket.bucketStart;
        }
    }
    std::vector<DrainSnapshot> window;
    std::vector<double> covered;
    window.reserve(stored.size() + synthetic.size());
    covered.reserve(stored.size() + synthetic.size());
    for (auto& snapshot : stored) {
        if (snapshot.timestamp < cutoff) {
            window.push_back(std::move(snapshot));
            covered.push_back(0.0);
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
