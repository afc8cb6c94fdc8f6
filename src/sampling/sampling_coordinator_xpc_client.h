#pragma once

#include "collectors/process_terminator.h"

#include <cstdint>

namespace voltaro {

// How the sampling coordinator and its clients reach the privileged helper. Every operation
// blocks its caller until the helper answered, failed or timed out, and never throws: failures
// are results. Thread-safe; call it off the main thread.
class SamplingCoordinatorXPCClient {
public:
    virtual ~SamplingCoordinatorXPCClient() = default;
    // True when the helper answered the ping with true.
    virtual bool ping() = 0;
    // True only when the helper confirmed the requested low-power mode.
    virtual bool setLowPowerMode(bool enabled) = 0;
    // The helper's result for the process `pid` that started at `startTime` (clock ticks after
    // boot), or a failure saying why it could not be asked.
    virtual ProcessTerminationResult terminateProcess(std::int32_t pid,
                                                      std::uint64_t startTime) = 0;
};

} // namespace voltaro
