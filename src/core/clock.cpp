#include "core/clock.h"

namespace voltaro {

const SystemClock& SystemClock::shared() {
    static const SystemClock clock;
    return clock;
}

} // namespace voltaro
