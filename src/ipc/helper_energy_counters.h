#pragma once

#include "ipc/client_connection.h"
#include "platform/energy_counters.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace voltaro::ipc {

// The machine's energy counters as the helper reads them (method readEnergyCounters), for a
// program that may not read them itself: current kernels let only root read RAPL counters. The
// helper answers each user a few times a second at most, so a reading asked for sooner waits for
// the rest of that interval; one the helper does not give is absent, which the energy reader
// treats as a failed reading.
class HelperEnergyCounters final : public EnergyCounters {
public:
    // The helper answers each user at most once per this interval.
    static constexpr std::chrono::milliseconds kMinimumInterval{250};

    // Asks the helper once, at construction, whether it gives counters. `socketPath` is the
    // helper's socket; `timeout` bounds each request; `minimumInterval` is the helper's.
    explicit HelperEnergyCounters(std::string socketPath,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(2),
                                  std::chrono::milliseconds minimumInterval = kMinimumInterval);

    bool hasChannels() const override { return hasChannels_; }
    std::optional<std::vector<EnergyChannelSample>> sample() override;

private:
    std::optional<std::vector<EnergyChannelSample>> request();

    ClientConnection connection_;
    std::chrono::milliseconds timeout_;
    std::chrono::milliseconds minimumInterval_;
    bool hasChannels_ = false;
    // When the last reply came in.
    std::optional<std::chrono::steady_clock::time_point> lastAnswer_;
    // The reading taken at construction, handed to the first sample() while still fresh.
    std::optional<std::vector<EnergyChannelSample>> firstReading_;
};

// The application's energy counters: read directly where this process may (root, or a kernel
// that lets users read them), otherwise through the helper; only when neither gives counters
// are there no channels.
class DirectOrHelperEnergyCounters final : public EnergyCounters {
public:
    // `sysRoot` is /sys (or a fixture tree); `helperSocketPath` the helper's socket.
    DirectOrHelperEnergyCounters(const std::string& sysRoot, const std::string& helperSocketPath);

    bool hasChannels() const override { return source_->hasChannels(); }
    // What the direct reading found, whether or not the helper stands in.
    EnergyCounterAccess access() const override { return directAccess_; }
    std::optional<std::vector<EnergyChannelSample>> sample() override { return source_->sample(); }

    // Whether the counters come from the helper.
    bool readsThroughHelper() const { return throughHelper_; }

private:
    std::unique_ptr<EnergyCounters> source_;
    bool throughHelper_ = false;
    EnergyCounterAccess directAccess_ = EnergyCounterAccess::readable;
};

} // namespace voltaro::ipc
