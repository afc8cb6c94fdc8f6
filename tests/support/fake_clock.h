/*
 * Keeps a wall date and a monotonic time point behind one mutex, so a test can move time while
 * code on another thread reads it.
 */
#pragma once

#include "core/clock.h"

#include <chrono>
#include <mutex>

namespace voltaro::testing {

// A clock that moves only when the test says so. Wall and monotonic time move together.
class FakeClock final : public Clock {
public:
    explicit FakeClock(Date start = Date(700000000.0)) : wall_(start) {}

    Date now() const override {
        std::lock_guard lock(mutex_);
        return wall_;
    }
    std::chrono::steady_clock::time_point steadyNow() const override {
        std::lock_guard lock(mutex_);
        return steady_;
    }
    void advance(double seconds) {
        std::lock_guard lock(mutex_);
        wall_ = wall_.addingSeconds(seconds);
        // A floating-point duration does not convert implicitly to the clock's ticks; the cast
        // drops any fraction of a tick.
        steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds));
    }
    // Leaves steady_ alone, so the date can jump, even backwards, with no monotonic time passing.
    void setWall(Date d) {
        std::lock_guard lock(mutex_);
        wall_ = d;
    }

private:
    mutable std::mutex mutex_;
    Date wall_;
    std::chrono::steady_clock::time_point steady_{std::chrono::hours(1000)};
};

} // namespace voltaro::testing
