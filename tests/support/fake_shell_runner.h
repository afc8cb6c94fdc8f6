/*
 * Stores a result or an error for each command line and replays it when run is called with the
 * same one. The match is exact, down to the order of the arguments, and replaying does not use the
 * entry up, so a repeated command gets the same answer. One mutex guards the script and the call
 * log.
 */
#pragma once

#include "collectors/shell_runner.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace voltaro::testing {

// A ShellRunning that answers from a script keyed by the full argv (executable then arguments)
// and records every call. An unscripted command fails to launch, like a missing executable.
class FakeShellRunner final : public ShellRunning {
public:
    using Argv = std::vector<std::string>;
    using Outcome = std::variant<ShellResult, ShellRunnerError>;

    void script(const std::string& executable, const std::vector<std::string>& arguments,
                ShellResult result) {
        std::lock_guard lock(mutex_);
        // Scripting the same command again replaces its outcome, whether that was a result or an
        // error.
        outcomes_.insert_or_assign(argv(executable, arguments), Outcome(std::move(result)));
    }
    void scriptOutput(const std::string& executable, const std::vector<std::string>& arguments,
                      std::string stdoutText, std::int32_t status = 0) {
        // The lock is left to script: the mutex is not recursive, so taking it here as well would
        // deadlock.
        script(executable, arguments, ShellResult{status, std::move(stdoutText), {}});
    }
    void scriptError(const std::string& executable, const std::vector<std::string>& arguments,
                     ShellRunnerError error) {
        std::lock_guard lock(mutex_);
        outcomes_.insert_or_assign(argv(executable, arguments), Outcome(std::move(error)));
    }

    ShellResult run(const std::string& executable,
                    const std::vector<std::string>& arguments) const override {
        std::lock_guard lock(mutex_);
        Argv key = argv(executable, arguments);
        // Recorded before the lookup, so calls that end in a throw are logged too.
        calls_.push_back(key);
        auto it = outcomes_.find(key);
        if (it == outcomes_.end()) {
            throw ShellRunnerError::failedToLaunch("no scripted result for " + executable);
        }
        if (const auto* error = std::get_if<ShellRunnerError>(&it->second)) {
            throw *error;
        }
        return std::get<ShellResult>(it->second);
    }

    // Every call so far, each as executable followed by its arguments.
    std::vector<Argv> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t callCount() const {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }
    // Forgets the log only; the scripted outcomes stay in force.
    void clearCalls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    // Scripting and running both build their key here, so {"ls", {"-l"}} becomes {"ls", "-l"} on
    // either side.
    static Argv argv(const std::string& executable, const std::vector<std::string>& arguments) {
        Argv all;
        all.reserve(arguments.size() + 1);
        all.push_back(executable);
        all.insert(all.end(), arguments.begin(), arguments.end());
        return all;
    }

    mutable std::mutex mutex_;
    std::map<Argv, Outcome> outcomes_;
    // Mutable because run is const and still has to log.
    mutable std::vector<Argv> calls_;
};

} // namespace voltaro::testing
