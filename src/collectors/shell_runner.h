#pragma once

#include "platform/environment.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace voltaro {

// The outcome of one finished command. The status is the exit code, or the number of the signal
// that ended the child. Output is decoded as UTF-8 (ill-formed bytes become U+FFFD), not trimmed.
struct ShellResult {
    std::int32_t status = 0;
    std::string stdout;
    std::string stderr;

    bool operator==(const ShellResult&) const = default;
};

// The error of a command run. `failedToLaunch` and `timedOut` come from the runner; `nonZeroExit`
// is for callers that reject a finished command's status. what() is the description.
class ShellRunnerError : public std::runtime_error {
public:
    enum class Kind { failedToLaunch, nonZeroExit, timedOut };

    static ShellRunnerError failedToLaunch(std::string reason);
    static ShellRunnerError nonZeroExit(ShellResult result);
    static ShellRunnerError timedOut(std::string command, double timeoutSeconds);

    Kind kind() const { return kind_; }
    // failedToLaunch: why the child did not start.
    const std::string& launchFailure() const { return launchFailure_; }
    // nonZeroExit: the rejected result.
    const std::optional<ShellResult>& result() const { return result_; }
    // timedOut: the executable path and arguments joined by single spaces, and the time-out.
    const std::string& command() const { return command_; }
    double timeoutSeconds() const { return timeoutSeconds_; }

    std::string errorDescription() const { return what(); }

private:
    ShellRunnerError(Kind kind, const std::string& description);

    Kind kind_;
    std::string launchFailure_;
    std::optional<ShellResult> result_;
    std::string command_;
    double timeoutSeconds_ = 0;
};

// Runs an executable directly (never through a shell) and collects both outputs. Implementations
// must allow concurrent calls from several threads.
class ShellRunning {
public:
    virtual ~ShellRunning() = default;
    // Blocks until the command has finished. Throws ShellRunnerError (failedToLaunch, timedOut).
    virtual ShellResult run(const std::string& executable,
                            const std::vector<std::string>& arguments) const = 0;
};

class DefaultShellRunner final : public ShellRunning {
public:
    // Reads the time-out variables from the process environment at each run.
    DefaultShellRunner();
    // For tests: reads them from the given environment, which must outlive the runner.
    explicit DefaultShellRunner(const Environment& environment);

    ShellResult run(const std::string& executable,
                    const std::vector<std::string>& arguments) const override;

    // The time-out of one run, from "VTR_SHELL_TIMEOUT_SEC" / "VTR_PM_TIMEOUT_SEC" read now.
    double resolveTimeoutSeconds(const std::string& executable,
                                 const std::vector<std::string>& arguments) const;

private:
    const Environment* environment_;
    double terminateGraceSeconds_ = 0.75;
    double killGraceSeconds_ = 1.0;
};

} // namespace voltaro
