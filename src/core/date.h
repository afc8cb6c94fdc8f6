#pragma once

#include <chrono>
#include <compare>

namespace voltaro {

// An absolute point in time: seconds since 2001-01-01 00:00:00 UTC. The JSON forms use this
// reference date, so keeping it as the stored value makes them round-trip exactly.
struct Date {
    // Seconds between the Unix epoch and 2001-01-01 00:00:00 UTC.
    static constexpr double kUnixToReferenceSeconds = 978307200.0;

    double secondsSinceReferenceDate = 0.0;

    constexpr Date() = default;
    constexpr explicit Date(double secondsSinceReference)
        : secondsSinceReferenceDate(secondsSinceReference) {}

    static constexpr Date fromUnixSeconds(double unixSeconds) {
        return Date(unixSeconds - kUnixToReferenceSeconds);
    }
    constexpr double unixSeconds() const {
        return secondsSinceReferenceDate + kUnixToReferenceSeconds;
    }

    static Date fromSystemTime(std::chrono::system_clock::time_point tp);
    static Date now();

    constexpr Date addingSeconds(double seconds) const {
        return Date(secondsSinceReferenceDate + seconds);
    }
    // Seconds from `other` to this date (positive when this date is later).
    constexpr double secondsSince(Date other) const {
        return secondsSinceReferenceDate - other.secondsSinceReferenceDate;
    }

    friend constexpr bool operator==(Date, Date) = default;
    friend constexpr auto operator<=>(Date a, Date b) {
        return a.secondsSinceReferenceDate <=> b.secondsSinceReferenceDate;
    }
};

} // namespace voltaro
