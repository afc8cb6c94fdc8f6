#pragma once

#include "platform/environment.h"
#include "runtime/runtime_log.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace voltaro::testing {

// Sends the runtime log to memory at info level while alive, so tests can read the lines and
// nothing reaches the machine's system log or shared folder. Lines read "[LEVEL] [component]
// message", without the time stamp.
class LogCapture {
public:
    LogCapture() {
        state_->environment.set("VTR_LOG_LEVEL", "info");
        RuntimeLogServices services;
        services.environment = &state_->environment;
        services.unixTime = [] { return 0.0; };
        services.subsystem = "com.voltaro.tests";
        auto state = state_;
        services.standardError = [state](std::string_view line) {
            std::string text(line);
            if (const auto at = text.find("] "); at != std::string::npos) {
                text.erase(0, at + 2);
            }
            while (!text.empty() && text.back() == '\n') {
                text.pop_back();
            }
            std::lock_guard lock(state->mutex);
            state->lines.push_back(std::move(text));
        };
        RuntimeLog::replaceServicesForTesting(std::move(services));
    }
    ~LogCapture() { installQuiet(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(state_->mutex);
        return state_->lines;
    }
    std::size_t count(std::string_view line) const {
        const auto all = lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }
    // Lines that begin with `prefix`.
    std::vector<std::string> matching(std::string_view prefix) const {
        std::vector<std::string> found;
        for (const auto& line : lines()) {
            if (line.rfind(prefix, 0) == 0) {
                found.push_back(line);
            }
        }
        return found;
    }

    // A runtime log that writes nothing anywhere.
    static void installQuiet() {
        static const MapEnvironment disabled(
            std::map<std::string, std::string>{{"VTR_LOG_DISABLED", "1"}});
        RuntimeLogServices services;
        services.environment = &disabled;
        RuntimeLog::replaceServicesForTesting(std::move(services));
    }

private:
    struct State {
        MapEnvironment environment;
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace voltaro::testing
