#pragma once

#include "core/date.h"

#include <chrono>

namespace voltaro {

// The source of time for every component that reads it, so tests can move time by hand.
class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time, for timestamps that are stored or shown.
    virtual Date now() const = 0;
    // Monotonic time, for throttles, cache ages and time-outs.
    virtual std::chrono::steady_clock::time_point steadyNow() const = 0;
};

class SystemClock final : public Clock {
public:
    Date now() const override { return Date::now(); }
    std::chrono::steady_clock::time_point steadyNow() const override {
        return std::chrono::steady_clock::now();
    }
    // One shared instance; it holds no state.
    static const SystemClock& shared();
};

} // namespace voltaro
