#pragma once

#include <cstdint>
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

class ProcessTerminating {
public:
    virtual ~ProcessTerminating() = default;
    // Ends one process, politely first. Every outcome is a result; nothing is thrown.
    virtual ProcessTerminationResult terminateProcess(std::int32_t pid) const = 0;
};

// SIGTERM, up to 0.35 s, then SIGKILL, up to 0.35 s. The process is held by a pidfd taken before
// the first probe, so a pid reused meanwhile by another process is never signalled.
class DefaultProcessTerminator final : public ProcessTerminating {
public:
    ProcessTerminationResult terminateProcess(std::int32_t pid) const override;

private:
    static constexpr double kWaitSeconds = 0.35;
};

} // namespace voltaro
