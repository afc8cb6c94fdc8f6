#pragma once

#include <chrono>

namespace voltaro {

// Ends the process a fixed time after its shutdown began, whatever its threads are doing then:
// a worker inside a step that cannot be interrupted (a read held in a driver) must not keep the
// program alive, and the orderly end waits for its workers. What the history committed stays
// committed (SQLite's log keeps every committed transaction), a salvage of a damaged history
// included: it goes on from there at the next start.
// One per process.
class ShutdownDeadline {
public:
    static constexpr std::chrono::milliseconds defaultGrace{3000};

    // Starts the thread that waits for the shutdown; later calls do nothing.
    static void arm(std::chrono::milliseconds grace = defaultGrace);
    // The shutdown began: the process ends `grace` from now unless it ended before. Later calls
    // do nothing. Async-signal-safe; does nothing before arm().
    static void begin() noexcept;
};

} // namespace voltaro
