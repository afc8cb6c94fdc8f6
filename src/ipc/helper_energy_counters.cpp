#include "ipc/helper_energy_counters.h"

#include <thread>
#include <utility>

namespace voltaro::ipc {

HelperEnergyCounters::HelperEnergyCounters(std::string socketPath,
                                           std::chrono::milliseconds timeout,
                                           std::chrono::milliseconds minimumInterval)
    : connection_(std::move(socketPath)), timeout_(timeout), minimumInterval_(minimumInterval) {
    firstReading_ = request();
    hasChannels_ = firstReading_.has_value() && !firstReading_->empty();
}

std::optional<std::vector<EnergyChannelSample>> HelperEnergyCounters::request() {
    std::optional<std::vector<EnergyChannelSample>> channels;
    try {
        Reply reply = connection_.sendAndWait(Request::readEnergyCounters(0), timeout_);
        if (reply.ok && reply.channels) {
            channels = std::move(reply.channels);
        }
    } catch (const ConnectionError&) {
    }
    // Taken once the reply is in: the helper timed its answer before that, so the next request
    // sent a whole interval later is never early in its eyes.
    lastAnswer_ = std::chrono::steady_clock::now();
    return channels;
}

std::optional<std::vector<EnergyChannelSample>> HelperEnergyCounters::sample() {
    if (!hasChannels_) {
        return std::nullopt;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto due = lastAnswer_ ? *lastAnswer_ + minimumInterval_ : now;
    if (firstReading_ && now < due) {
        // The reading taken at construction serves as the first one.
        return std::exchange(firstReading_, std::nullopt);
    }
    firstReading_.reset();
    // A request before the interval has passed would be refused, and a refused reading is no
    // reading at all for the energy reader (every process at 0 W for that cycle); a forced
    // sample soon after a regular one waits for the rest of the interval instead.
    if (now < due) {
        std::this_thread::sleep_until(due);
    }
    return request();
}

DirectOrHelperEnergyCounters::DirectOrHelperEnergyCounters(const std::string& sysRoot,
                                                           const std::string& helperSocketPath) {
    auto direct = std::make_unique<RaplEnergyCounters>(sysRoot);
    directAccess_ = direct->access();
    if (direct->hasChannels()) {
        source_ = std::move(direct);
        return;
    }
    source_ = std::make_unique<HelperEnergyCounters>(helperSocketPath);
    throughHelper_ = true;
}

} // namespace voltaro::ipc
