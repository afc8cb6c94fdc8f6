/*
 * Counts lines in a fixed window that opens with the first line after the previous window has run
 * out, so up to twice `burst` lines can pass around a boundary.
 */
#include "ipc/log_rate_limiter.h"

#include <utility>

namespace voltaro::ipc {

LogRateLimiter::LogRateLimiter(Clock::duration interval, std::size_t burst)
    : interval_(interval), burst_(burst) {}

std::optional<std::size_t> LogRateLimiter::admit(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!windowStart_ || now - *windowStart_ >= interval_) {
        windowStart_ = now;
        inWindow_ = 0;
    }
    if (inWindow_ >= burst_) {
        ++heldBack_;
        return std::nullopt;
    }
    ++inWindow_;
    return std::exchange(heldBack_, 0);
}

} // namespace voltaro::ipc
