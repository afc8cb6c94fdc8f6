#include "viewmodel/details_read_model_window.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace voltaro {

std::vector<DrainSnapshot> mergedDetailsWindow(std::vector<DrainSnapshot> synthetic,
                                               std::vector<DrainSnapshot> stored) {
    if (synthetic.empty()) {
        return stored;
    }
    Date cutoff = synthetic.front().timestamp;
    for (const auto& snapshot : synthetic) {
        if (snapshot.timestamp < cutoff) {
            cutoff = snapshot.timestamp;
        }
    }
    std::vector<DrainSnapshot> window;
    window.reserve(stored.size() + synthetic.size());
    for (auto& snapshot : stored) {
        if (snapshot.timestamp < cutoff) {
            window.push_back(std::move(snapshot));
        }
    }
    window.insert(window.end(), std::make_move_iterator(synthetic.begin()),
                  std::make_move_iterator(synthetic.end()));
    // A NaN time sorts first, so the order stays strict and weak.
    const auto key = [](const DrainSnapshot& s) {
        const double t = s.timestamp.secondsSinceReferenceDate;
        return std::isnan(t) ? -std::numeric_limits<double>::infinity() : t;
    };
    std::stable_sort(
        window.begin(), window.end(),
        [&](const DrainSnapshot& a, const DrainSnapshot& b) { return key(a) < key(b); });
    return window;
}

} // namespace voltaro
