#pragma once

#include "batch/powermetrics_parser.h"
#include "collectors/shell_runner.h"
#include "core/clock.h"
#include "platform/environment.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace voltaro {

class PowermetricsCollectorError : public std::runtime_error {
public:
    enum class Kind { commandFailed, insufficientPrivileges, emptyOrUnparseableOutput };

    // "powermetrics command failed: " + message
    static PowermetricsCollectorError commandFailed(const std::string& message);
    // "powermetrics requires admin privileges: " + message
    static PowermetricsCollectorError insufficientPrivileges(const std::string& message);
    // "powermetrics returned no usable power data."
    static PowermetricsCollectorError emptyOrUnparseableOutput();

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    std::string errorDescription() const { return what(); }

private:
    PowermetricsCollectorError(Kind kind, std::string message, const std::string& description)
        : std::runtime_error(description), kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

// What the powermetrics collector reads of its surroundings; tests hand in their own.
struct PowermetricsCollectorEnvirons {
    const Environment* environment = nullptr; // the process environment when null
    const Clock* clock = nullptr;             // the system clock when null
    std::function<bool()> isRoot;             // effective user id 0 when empty
    std::string debugFlagPath = "/tmp/vtr-powermetrics-debug.flag";
};

// Runs `powermetrics` once (per-process energy of the running tasks, one sample, at the lowest
// priority, as root directly or through non-interactive sudo) and parses its report. Holds no
// state; blocks the caller for the run, which the runner bounds with its powermetrics time-out.
class PowermetricsCollector {
public:
    static constexpr std::string_view rawDumpVariable = "VTR_PM_RAW_DUMP";
    static constexpr std::string_view rawDumpPathVariable = "VTR_PM_RAW_DUMP_PATH";
    static constexpr std::string_view defaultDebugFlagPath = "/tmp/vtr-powermetrics-debug.flag";
    static constexpr std::string_view defaultRawDumpPath = "/tmp/vtr-powermetrics-raw.log";

    struct Command {
        std::string executable;
        std::vector<std::string> arguments;
        bool operator==(const Command&) const = default;
    };

    explicit PowermetricsCollector(std::shared_ptr<const ShellRunning> shell,
                                   PowermetricsParser parser = {},
                                   PowermetricsCollectorEnvirons environs = {});

    // Throws PowermetricsCollectorError only.
    PowermetricsParseOutput collectNormalizedSample() const;

    // "/usr/bin/nice" ... as root, else "/usr/bin/sudo" "-n" "/usr/bin/nice" ...
    static Command command(bool asRoot);

    bool isRawDumpEnabled() const;
    std::string rawDumpPath() const;

private:
    void writeRawDumpIfEnabled(const Command& command, const ShellResult& result) const;

    std::shared_ptr<const ShellRunning> shell_;
    PowermetricsParser parser_;
    const Environment& environment_;
    const Clock& clock_;
    std::function<bool()> isRoot_;
    std::string debugFlagPath_;
};

} // namespace voltaro
