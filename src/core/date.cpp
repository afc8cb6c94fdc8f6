/*
 * Converts system clock readings to Date, by way of Unix seconds held in a double.
 */
#include "core/date.h"

namespace voltaro {

Date Date::fromSystemTime(std::chrono::system_clock::time_point tp) {
    const auto since = std::chrono::duration<double>(tp.time_since_epoch()).count();
    return fromUnixSeconds(since);
}

Date Date::now() {
    return fromSystemTime(std::chrono::system_clock::now());
}

} // namespace voltaro
