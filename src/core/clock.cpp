/*
 * Provides the shared clock object and a time since boot that, unlike the monotonic clock, keeps
 * counting while the machine is suspended.
 */
#include "core/clock.h"

#include <ctime>

namespace voltaro {

const SystemClock& SystemClock::shared() {
    static const SystemClock clock;
    return clock;
}

std::chrono::steady_clock::time_point SystemClock::sinceBootNow() const {
    timespec now{};
    // If the boot clock cannot be read, steady time stands in.
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) {
        return steadyNow();
    }
    // Typed as steady time but with suspended time included, so compare it only with other values
    // from this method.
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
}

} // namespace voltaro
