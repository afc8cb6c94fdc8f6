#include "ipc/helper_energy_counters.h"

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
    lastRequest_ = std::chrono::steady_clock::now();
    try {
        Reply reply = connection_.sendAndWait(Request::readEnergyCounters(0), timeout_);
        if (!reply.ok || !reply.channels) {
            return std::nullopt;
        }
        return std::move(reply.channels);
    } catch (const ConnectionError&) {
        return std::nullopt;
    }
}

std::optional<std::vector<EnergyChannelSample>> HelperEnergyCounters::sample() {
    if (!hasChannels_) {
        return std::nullopt;
    }
    const bool tooSoon =
        lastRequest_ && std::chrono::steady_clock::now() - *lastRequest_ < minimumInterval_;
    if (tooSoon) {
        // The helper would refuse; the reading at construction still serves as the first one.
        return std::exchange(firstReading_, std::nullopt);
    }
    firstReading_.reset();
    return request();
}

DirectOrHelperEnergyCounters::DirectOrHelperEnergyCounters(const std::string& sysRoot,
                                                           const std::string& helperSocketPath) {
    auto direct = std::make_unique<RaplEnergyCounters>(sysRoot);
    if (direct->hasChannels()) {
        source_ = std::move(direct);
        return;
    }
    source_ = std::make_unique<HelperEnergyCounters>(helperSocketPath);
    throughHelper_ = true;
}

} // namespace voltaro::ipc
