#pragma once

#include "core/date.h"
#include "platform/bundle_info.h"
#include "platform/energy_counters.h"
#include "platform/system_log.h"

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace voltaro {

// Average power per hardware component over the interval since the previous reading.
struct SystemPowerSnapshot {
    double cpuW = 0.0;
    double gpuW = 0.0;
    double aneW = 0.0;
    double dramW = 0.0;
    double memoryFabricW = 0.0;
    // dramW + memoryFabricW.
    double ramW = 0.0;
    double pciW = 0.0;
    // Always 0 here; the display is estimated elsewhere.
    double displayW = 0.0;
    // cpuW + gpuW + aneW + dramW + pciW, at least 0; the memory fabric is not part of it.
    double totalTrackedW = 0.0;
    double intervalSeconds = 0.0;
    // False when the energy counters cannot be read at all.
    bool supported = false;
    // Readable when supported; otherwise why not: the machine has no counters (or they failed),
    // or only root may read them.
    EnergyCounterAccess access = EnergyCounterAccess::absent;
    // The whole machine's power where a counter covers it (RAPL psys), over the same interval;
    // absent on machines without one. Not part of totalTrackedW: it already holds the rest.
    std::optional<double> systemW{};
    // The counters include a graphics channel, and a memory channel (DRAM, or the memory
    // fabric): each is counted, even where this reading has no interval to give it a power over.
    bool graphicsCounted = false;
    bool memoryCounted = false;

    friend bool operator==(const SystemPowerSnapshot&, const SystemPowerSnapshot&) = default;
};

// Turns the cumulative "Energy Model" energy counters into power per component. The counters are
// subscribed to once, at construction; a reader without them reports unsupported readings for
// its whole life.
class AppleSiliconPowerReader {
public:
    // Reads this machine's counters and logs through the process-wide logger.
    AppleSiliconPowerReader();
    // Reads the given counters; `logger` null means the process-wide logger.
    explicit AppleSiliconPowerReader(std::unique_ptr<EnergyCounters> counters,
                                     const SystemLogger* logger = nullptr);

    SystemPowerSnapshot sample(Date now);

    // The process-wide logger of this reader, created on first use, category
    // "AppleSiliconPowerReader".
    static const SystemLogger& logger();
    // The logger's subsystem: the bundle's identifier, or the bundle-identifier prefix.
    static std::string loggerSubsystem(const BundleInfo& bundle);

private:
    struct EnergyTotals {
        double cpuJ = 0.0;
        double gpuJ = 0.0;
        double aneJ = 0.0;
        double dramJ = 0.0;
        double memoryFabricJ = 0.0;
        double pciJ = 0.0;
        std::optional<double> systemJ;
    };

    // The snapshot, or an unmeasured one where a power is more than a computer draws
    // (platform/reading_bounds.h); a platform power beyond that bound alone is left out.
    SystemPowerSnapshot withinBounds(SystemPowerSnapshot snapshot);
    // Logs `message` the first time `key` is out of bounds.
    void tellOnce(const std::string& key, const std::string& message);

    std::mutex lock_;
    std::unique_ptr<EnergyCounters> channels_;
    // Why there are no readings, for a reader without channels or a failed reading.
    EnergyCounterAccess unreadAccess_ = EnergyCounterAccess::absent;
    const SystemLogger* logger_;
    std::optional<EnergyTotals> previousTotals_;
    std::optional<Date> lastSampleAt_;
    bool hasLoggedChannelNames_ = false;
    std::set<std::string> toldOutOfBounds_;
};

} // namespace voltaro
