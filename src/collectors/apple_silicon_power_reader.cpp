/*
 * Turns cumulative energy counters into average power between two calls. sample() sorts the
 * channels by name into totals in joules, subtracts the totals kept from the previous call and
 * divides by the elapsed seconds; withinBounds() then discards implausible figures. The first
 * reading has nothing to subtract, so it reports support without any power. The kept totals and
 * date change together under the lock, which also covers the messages told once per counter.
 */
#include "collectors/apple_silicon_power_reader.h"

#include "platform/reading_bounds.h"
#include "runtime/app_configuration.h"
#include "runtime/runtime_log.h"

#include <cmath>
#include <string_view>
#include <vector>

namespace voltaro {
namespace {

// The counter in joules: divided by the unit's size (not multiplied by its inverse, which is
// inexact); 0 for a unit this reader does not know.
double joulesOf(std::int64_t value, const std::string& unit) {
    // 2,500,000 uJ become 2.5 J, so channels with different units can be added up.
    if (unit == "mJ") {
        return static_cast<double>(value) / 1.0e3;
    }
    if (unit == "uJ") {
        return static_cast<double>(value) / 1.0e6;
    }
    if (unit == "nJ") {
        return static_cast<double>(value) / 1.0e9;
    }
    return 0.0;
}

// The comparison is false for NaN, which therefore becomes 0 as well; infinity passes and is left
// to withinBound().
double nonNegativeW(double value) {
    return value > 0.0 ? value : 0.0;
}

// 150 J more over 5 s gives 30 W. A counter that went down, as after a restart, gives 0 and not
// negative power. The caller must make sure that `seconds` is above 0.
double powerOver(double current, double previous, double seconds) {
    return nonNegativeW((current - previous) / seconds);
}

bool withinBound(double watts, double bound) {
    return std::isfinite(watts) && watts <= bound;
}

std::string wattsText(double watts) {
    return std::isfinite(watts) ? std::to_string(watts) + " W" : std::string("no number");
}

} // namespace

AppleSiliconPowerReader::AppleSiliconPowerReader()
    : AppleSiliconPowerReader(std::make_unique<RaplEnergyCounters>()) {}

AppleSiliconPowerReader::AppleSiliconPowerReader(std::unique_ptr<EnergyCounters> counters,
                                                 const SystemLogger* logger)
    : logger_(logger) {
    // access() has to be asked before the counters are moved below. Without counters, or with
    // counters that have no channels, channels_ stays null and sample() reports this access state
    // each time.
    if (counters) {
        // A source that reads its counters directly and then fails has lost them: as good as
        // none, since no one would read them for this user.
        const auto access = counters->access();
        unreadAccess_ =
            access == EnergyCounterAccess::readable ? EnergyCounterAccess::absent : access;
    }
    if (counters && counters->hasChannels()) {
        channels_ = std::move(counters);
    }
}

std::string AppleSiliconPowerReader::loggerSubsystem(const BundleInfo& bundle) {
    if (auto identifier = bundle.bundleIdentifier()) {
        return *identifier;
    }
    return AppConfiguration::bundleIdentifierPrefix(bundle);
}

const SystemLogger& AppleSiliconPowerReader::logger() {
    // Built at the first use and shared by all readers that were given no logger of their own.
    static const SystemLogger shared(loggerSubsystem(FileBundleInfo::main()),
                                     "AppleSiliconPowerReader", SyslogSystemLog::shared());
    return shared;
}

SystemPowerSnapshot AppleSiliconPowerReader::sample(Date now) {
    std::lock_guard guard(lock_);
    SystemPowerSnapshot unsupported{};
    unsupported.access = unreadAccess_;
    if (!channels_) {
        return unsupported;
    }
    const auto samples = channels_->sample();
    // A failed reading leaves the previous totals and date alone, so the next good one gives the
    // average over the longer span instead of starting afresh.
    if (!samples) {
        return unsupported;
    }

    // Names are gathered for the first successful reading alone. They are views into `samples`,
    // which lives until the function returns.
    const bool collectNames = !hasLoggedChannelNames_;
    std::vector<std::string_view> names;
    EnergyTotals totals;
    bool graphicsCounted = false;
    bool memoryCounted = false;
    for (const auto& channel : *samples) {
        if (channel.group != std::optional<std::string>(EnergyCounters::kGroupName)) {
            continue;
        }
        if (!channel.name || !channel.unitLabel) {
            continue;
        }
        const std::string_view name = *channel.name;
        if (collectNames) {
            names.push_back(name);
        }
        const double joules = joulesOf(channel.value, *channel.unitLabel);
        // The first match wins, so the exact system name is tested before the patterns. Channels
        // that match the same pattern are added together, for instance several whose names end in
        // CPU Energy.
        if (name == EnergyCounters::kSystemChannelName) {
            // The optional keeps a missing system channel apart from one that reads 0.
            totals.systemJ = totals.systemJ.value_or(0.0) + joules;
        } else if (name.ends_with("CPU Energy")) {
            totals.cpuJ += joules;
        } else if (name.ends_with("GPU Energy")) {
            totals.gpuJ += joules;
            graphicsCounted = true;
        } else if (name.starts_with("ANE")) {
            totals.aneJ += joules;
        } else if (name.starts_with("DRAM")) {
            totals.dramJ += joules;
            memoryCounted = true;
        } else if (name.starts_with("PCI") && name.ends_with("Energy")) {
            totals.pciJ += joules;
        } else if (name.starts_with("AMCC")) {
            totals.memoryFabricJ += joules;
            memoryCounted = true;
        }
    }

    if (collectNames) {
        hasLoggedChannelNames_ = true;
        std::string joined;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0) {
                joined += ", ";
            }
            joined += names[i];
        }
        (logger_ != nullptr ? *logger_ : logger())
            .log(SystemLogType::debug, "IOReport Energy Model channels: " + joined);
    }

    // On the first call the date is compared with itself, which gives 0. A clock set back gives a
    // negative span, raised to 0 below; either way no power is computed.
    const double elapsed = now.secondsSince(lastSampleAt_.value_or(now));
    const double interval = nonNegativeW(elapsed);

    SystemPowerSnapshot snapshot;
    snapshot.supported = true;
    snapshot.access = EnergyCounterAccess::readable;
    snapshot.graphicsCounted = graphicsCounted;
    snapshot.memoryCounted = memoryCounted;
    if (previousTotals_ && interval > 0.0) {
        const EnergyTotals& before = *previousTotals_;
        snapshot.cpuW = powerOver(totals.cpuJ, before.cpuJ, interval);
        snapshot.gpuW = powerOver(totals.gpuJ, before.gpuJ, interval);
        snapshot.aneW = powerOver(totals.aneJ, before.aneJ, interval);
        snapshot.dramW = powerOver(totals.dramJ, before.dramJ, interval);
        snapshot.memoryFabricW = powerOver(totals.memoryFabricJ, before.memoryFabricJ, interval);
        snapshot.pciW = powerOver(totals.pciJ, before.pciJ, interval);
        // Memory fabric counts towards ramW but not towards the tracked total. With CPU 10, GPU 5,
        // ANE 0, DRAM 2, fabric 1 and PCI 0.5 W, ramW is 3 and the total 17.5.
        snapshot.ramW = snapshot.dramW + snapshot.memoryFabricW;
        snapshot.totalTrackedW = nonNegativeW(snapshot.cpuW + snapshot.gpuW + snapshot.aneW +
                                              snapshot.dramW + snapshot.pciW);
        snapshot.intervalSeconds = interval;
        // Both readings need the channel; if it has just appeared, systemW stays empty for this
        // interval.
        if (totals.systemJ && before.systemJ) {
            snapshot.systemW = powerOver(*totals.systemJ, *before.systemJ, interval);
        }
        snapshot = withinBounds(snapshot);
    }
    // Stored even when no power was computed or withinBounds() rejected it; otherwise one bad
    // counter value would distort the following intervals too.
    previousTotals_ = totals;
    lastSampleAt_ = now;
    return snapshot;
}

SystemPowerSnapshot AppleSiliconPowerReader::withinBounds(SystemPowerSnapshot snapshot) {
    namespace bounds = reading_bounds;
    // A counter that jumped (a driver's fault, a misread unwrapping) gives a figure no computer
    // draws: this interval is not measured, as on the first reading, and the next one is
    // measured from here.
    const std::pair<const char*, double> components[] = {
        {"CPU", snapshot.cpuW},
        {"GPU", snapshot.gpuW},
        {"ANE", snapshot.aneW},
        {"DRAM", snapshot.dramW},
        {"memory fabric", snapshot.memoryFabricW},
        {"PCI", snapshot.pciW},
    };
    bool plausible = true;
    // The loop does not stop at the first bad component, so each of them gets its own message.
    for (const auto& [name, watts] : components) {
        if (!withinBound(watts, bounds::kComponentW)) {
            tellOnce(std::string(name), std::string("The ") + name + " energy counter gave " +
                                            wattsText(watts) +
                                            ", more than a computer draws; not measured");
            plausible = false;
        }
    }
    // Skipped when a component has already failed, since the sum would merely repeat that fault
    // under another name.
    if (plausible && !withinBound(snapshot.totalTrackedW, bounds::kMachineW)) {
        tellOnce("tracked", "The energy counters gave " + wattsText(snapshot.totalTrackedW) +
                                " in all, more than a computer draws; not measured");
        plausible = false;
    }
    if (!plausible) {
        // Starting from an empty snapshot drops the good components, the interval and systemW too,
        // so no partial sum is shown. Support, access and the counted flags are facts about the
        // source and are kept.
        SystemPowerSnapshot unmeasured;
        unmeasured.supported = true;
        unmeasured.access = snapshot.access;
        unmeasured.graphicsCounted = snapshot.graphicsCounted;
        unmeasured.memoryCounted = snapshot.memoryCounted;
        return unmeasured;
    }
    // The system figure is not part of the tracked sum, so a bad one is removed without giving up
    // the components.
    if (snapshot.systemW && !withinBound(*snapshot.systemW, bounds::kMachineW)) {
        tellOnce("system", "The platform energy counter gave " + wattsText(*snapshot.systemW) +
                               ", more than a computer draws; not measured");
        snapshot.systemW.reset();
    }
    return snapshot;
}

void AppleSiliconPowerReader::tellOnce(const std::string& key, const std::string& message) {
    // insert() reports whether the key was new, so a counter that stays wrong is logged once in
    // this reader's lifetime and not at each sample.
    if (toldOutOfBounds_.insert(key).second) {
        RuntimeLog::warn("AppleSiliconPowerReader", message);
    }
}

} // namespace voltaro
