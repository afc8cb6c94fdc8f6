#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace voltaro {

struct ProcessTerminationResult {
    // The process is gone (or was never there).
    bool succeeded = false;
    // A sentence for the log and the user; absent on a plain success.
    std::optional<std::string> message;

    static ProcessTerminationResult success(std::optional<std::string> message = std::nullopt) {
        return {true, std::move(message)};
    }
    static ProcessTerminationResult failure(std::string message) {
        return {false, std::move(message)};
    }

    bool operator==(const ProcessTerminationResult&) const = default;
};

// A process to end: its pid, with its start in clock ticks after boot where the caller sampled
// it (absent: as the process table gives it when the request is made).
struct ProcessTerminationTarget {
    std::int32_t pid = 0;
    std::optional<std::uint64_t> startTimeTicks;

    bool operator==(const ProcessTerminationTarget&) const = default;
};

class ProcessTerminating {
public:
    // Decides about the process `pid` once it is held: a message refuses it.
    using Vetting = std::function<std::optional<std::string>(std::int32_t pid)>;

    virtual ~ProcessTerminating() = default;
    // Ends one process, politely first. Every outcome is a result; nothing is thrown.
    virtual ProcessTerminationResult terminateProcess(std::int32_t pid) const = 0;
    // The same for the process `pid` only while it is the one that started at `startTime`
    // (clock ticks after boot, as a process sample reads it): a pid another process took
    // meanwhile is refused.
    virtual ProcessTerminationResult terminateProcessInstance(std::int32_t pid,
                                                              std::uint64_t startTime) const = 0;
    // The same after `vet` accepted the process. A terminator that can hold the process asks
    // `vet` while holding it, so what was vetted is what is signalled; this default can only
    // ask first.
    virtual ProcessTerminationResult terminateVettedProcess(std::int32_t pid,
                                                            const Vetting& vet) const {
        if (auto refusal = vet(pid)) {
            return ProcessTerminationResult::failure(std::move(*refusal));
        }
        return terminateProcess(pid);
    }
};

// A vetting that accepts only the process that started at `startTime` (clock ticks after boot,
// as <procRoot>/PID/stat gives it): a pid and its start time name one process, so a pid that
// another process took meanwhile is refused.
ProcessTerminating::Vetting sameProcessInstance(std::uint64_t startTime,
                                                std::string procRoot = "/proc");

// SIGTERM, up to 0.35 s, then SIGKILL, up to 0.35 s. The process is held by a pidfd taken before
// the first probe, so a pid reused meanwhile by another process is never signalled.
class DefaultProcessTerminator final : public ProcessTerminating {
public:
    // Start times are read from <procRoot>/PID/stat.
    explicit DefaultProcessTerminator(std::string procRoot = "/proc");

    ProcessTerminationResult terminateProcess(std::int32_t pid) const override;
    ProcessTerminationResult terminateProcessInstance(std::int32_t pid,
                                                      std::uint64_t startTime) const override;
    // Vets with the pidfd already open, then makes sure the held process has not exited, so the
    // process vetted is the one signalled even when its pid is reused meanwhile.
    ProcessTerminationResult terminateVettedProcess(std::int32_t pid,
                                                    const Vetting& vet) const override;

private:
    static constexpr double kWaitSeconds = 0.35;
    std::string procRoot_;
};

} // namespace voltaro
