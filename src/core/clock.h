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
    // Monotonic time, for throttles and time-outs that count only time the machine is awake.
    virtual std::chrono::steady_clock::time_point steadyNow() const = 0;
    // Monotonic time that goes on while the machine sleeps, for the ages of readings of the
    // machine: a reading from before a suspend is old after it. Comparable only with itself.
    virtual std::chrono::steady_clock::time_point sinceBootNow() const { return steadyNow(); }
};

class SystemClock final : public Clock {
public:
    Date now() const override { return Date::now(); }
    std::chrono::steady_clock::time_point steadyNow() const override {
        return std::chrono::steady_clock::now();
    }
    std::chrono::steady_clock::time_point sinceBootNow() const override;
    // One shared instance; it holds no state.
    static const SystemClock& shared();
};

} // namespace voltaro
