#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace voltaro {

class HeldFiles;

// One energy channel as read at one moment: where it belongs, what it is called, the unit of its
// counter and the cumulative counter itself. Each text may be absent when the source has none.
struct EnergyChannelSample {
    std::optional<std::string> group;
    std::optional<std::string> name;
    std::optional<std::string> unitLabel;
    std::int64_t value = 0;

    friend bool operator==(const EnergyChannelSample&, const EnergyChannelSample&) = default;
};

// Whether this process gets the machine's energy counters, and if not, why: the machine has none
// (no RAPL zones, or none even root can read), or the kernel lets only root read them.
enum class EnergyCounterAccess { readable, absent, rootOnly };

// Decides the access from what was found when the counters were opened: `zones` known zones,
// `readable` of them read, `denied` refused for lack of permission. Root is never refused for
// its identity: a zone root cannot read is as good as absent.
EnergyCounterAccess energyCounterAccess(int zones, int readable, int denied, bool runsAsRoot);

// The machine's cumulative energy counters, grouped as the "Energy Model" channels.
class EnergyCounters {
public:
    static constexpr const char* kGroupName = "Energy Model";
    // The channel of the whole machine (the platform's own total), where one exists.
    static constexpr const char* kSystemChannelName = "System Energy";

    virtual ~EnergyCounters() = default;
    // Whether the machine publishes any channel this source can read; decided once, when the
    // source is created.
    virtual bool hasChannels() const = 0;
    // Whether this process reads the counters itself, and if not, why (the channels may still
    // come from elsewhere, such as the helper).
    virtual EnergyCounterAccess access() const {
        return hasChannels() ? EnergyCounterAccess::readable : EnergyCounterAccess::absent;
    }
    // The current value of every channel, in a stable order; absent when they cannot be read now.
    virtual std::optional<std::vector<EnergyChannelSample>> sample() = 0;
};

// RAPL powercap zones under <sysRoot>/class/powercap, as the kernel lays them out. Each
// `package-N` zone (one per socket, or per die) is a whole processor package; its `core` and
// `uncore` sub-zones are parts of it, not additions. A package is "CPU Energy" less its graphics
// (`uncore`, "GPU Energy"); only where no package zone is read do `core` and `uncore` stand for
// the processor and its graphics. Every `dram` zone is "DRAM Energy" and `psys` (the whole
// platform) is "System Energy"; all count in "uJ". The same package seen through a second
// interface (intel-rapl-mmio beside intel-rapl) is counted once.
// A kernel counter wraps to 0 past max_energy_range_uj (every few hours); the values passed on
// are unwrapped, so they keep growing across a wrap. A drop that cannot be a wrap (the counter was
// far below the top of its range: a reset) is passed on as a drop, for the reader to treat as one.
// Zones whose counter cannot be read when the source is created (root-only on current kernels)
// are left out; without any readable zone there are no channels, and access() tells whether
// the kernel refused them to this user or the machine has none.
class RaplEnergyCounters final : public EnergyCounters {
public:
    // What the machine's zones hold, whether or not this process may read their counters.
    struct Layout {
        // A graphics (uncore) zone.
        bool graphics = false;
        // A memory (dram) zone.
        bool memory = false;
        // A platform (psys) zone: the whole machine.
        bool platform = false;

        friend bool operator==(const Layout&, const Layout&) = default;
    };

    explicit RaplEnergyCounters(std::string sysRoot = "/sys");
    ~RaplEnergyCounters() override;

    bool hasChannels() const override { return !channels_.empty(); }
    EnergyCounterAccess access() const override { return access_; }
    const Layout& layout() const { return layout_; }
    // Absent as soon as one zone's counter cannot be read, so a partial reading never passes
    // for a drop in energy.
    std::optional<std::vector<EnergyChannelSample>> sample() override;

    // The counter to pass on for the raw reading `raw`, given the previous raw reading and the
    // wraps counted so far (`wrapOffset`, updated). `maxRange` is absent when unknown.
    static std::int64_t unwrapped(std::int64_t raw, std::optional<std::int64_t> previousRaw,
                                  std::optional<std::int64_t> maxRange, std::int64_t& wrapOffset);

private:
    struct Zone {
        std::string energyPath;
        std::optional<std::int64_t> maxRange;
        std::optional<std::int64_t> previousRaw;
        std::int64_t wrapOffset = 0;
        // The unwrapped counter of the last reading.
        std::optional<std::int64_t> previousValue;
    };
    // One channel: a zone's counter, less the energy its parts in `less` counted since the
    // first reading (a package less its graphics).
    struct Channel {
        const char* name;
        std::size_t zone;
        std::vector<std::size_t> less;
        // The count passed on for a channel with parts taken out.
        std::int64_t value = 0;
    };
    std::vector<Zone> zones_;
    std::vector<Channel> channels_;
    EnergyCounterAccess access_ = EnergyCounterAccess::absent;
    Layout layout_;
    // The zones' counters, held open from sample to sample.
    std::unique_ptr<HeldFiles> files_;
};

} // namespace voltaro
