#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace voltaro {

// One energy channel as read at one moment: where it belongs, what it is called, the unit of its
// counter and the cumulative counter itself. Each text may be absent when the source has none.
struct EnergyChannelSample {
    std::optional<std::string> group;
    std::optional<std::string> name;
    std::optional<std::string> unitLabel;
    std::int64_t value = 0;

    friend bool operator==(const EnergyChannelSample&, const EnergyChannelSample&) = default;
};

// The machine's cumulative energy counters, grouped as the "Energy Model" channels.
class EnergyCounters {
public:
    static constexpr const char* kGroupName = "Energy Model";

    virtual ~EnergyCounters() = default;
    // Whether the machine publishes any channel this source can read; decided once, when the
    // source is created.
    virtual bool hasChannels() const = 0;
    // The current value of every channel, in a stable order; absent when they cannot be read now.
    virtual std::optional<std::vector<EnergyChannelSample>> sample() = 0;
};

// RAPL powercap zones under <sysRoot>/class/powercap: "core" is "CPU Energy", "uncore" is
// "GPU Energy" and "dram" is "DRAM Energy", all counted in "uJ". The counters are passed on as the
// kernel reports them, so one that wraps at max_energy_range_uj reads lower than before.
// Zones whose counter cannot be read when the source is created (root-only on current kernels)
// are left out; without any readable zone there are no channels.
class RaplEnergyCounters final : public EnergyCounters {
public:
    explicit RaplEnergyCounters(std::string sysRoot = "/sys");

    bool hasChannels() const override { return !zones_.empty(); }
    // Absent as soon as one zone's counter cannot be read, so a partial reading never passes
    // for a drop in energy.
    std::optional<std::vector<EnergyChannelSample>> sample() override;

private:
    struct Zone {
        std::string energyPath;
        std::string channelName;
    };
    std::vector<Zone> zones_;
};

} // namespace voltaro
