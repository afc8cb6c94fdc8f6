#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

namespace voltaro::ipc {

// Lets at most `burst` lines of one kind through per `interval`; the others are counted, and the
// next line let through reports how many were held back. Any local user can make the helper
// write refusals and frame errors, so these must not grow the log without bound. Thread-safe.
class LogRateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    LogRateLimiter(Clock::duration interval, std::size_t burst);

    // The number of lines held back since the last one let through when this line may be
    // written now; absent when it is held back.
    std::optional<std::size_t> admit(Clock::time_point now);

private:
    const Clock::duration interval_;
    const std::size_t burst_;
    std::mutex mutex_;
    std::optional<Clock::time_point> windowStart_;
    std::size_t inWindow_ = 0;
    std::size_t heldBack_ = 0;
};

} // namespace voltaro::ipc
