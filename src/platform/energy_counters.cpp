#include "platform/energy_counters.h"

#include "platform/file_read.h"
#include "platform/held_files.h"
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <system_error>
#include <unistd.h>

namespace voltaro {
namespace {

// A small sysfs attribute, without its trailing line break; absent when it cannot be read.
std::optional<std::string> readAttribute(const std::string& path) {
    return readAttributeText(path);
}

std::optional<std::int64_t> counterOf(const std::optional<std::string>& text) {
    if (!text || text->empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const char* end = text->data() + text->size();
    const auto [ptr, ec] = std::from_chars(text->data(), end, value);
    if (ec != std::errc() || ptr != end || value < 0) {
        return std::nullopt;
    }
    return value;
}

struct ZoneKind {
    const char* zoneName;
    const char* channelName;
};

// psys is the whole platform as the power-delivery controller sees it: the system-total
// reading, not a component beside the others.
constexpr std::array<ZoneKind, 4> kZoneKinds{{
    {"core", "CPU Energy"},
    {"uncore", "GPU Energy"},
    {"dram", "DRAM Energy"},
    {"psys", EnergyCounters::kSystemChannelName},
}};

std::optional<std::int64_t> readCounter(const std::string& path) {
    return counterOf(readAttribute(path));
}

// Whether the counter at `path` is refused to this process for lack of permission.
bool refused(const std::string& path) {
    return ::access(path.c_str(), R_OK) != 0 && (errno == EACCES || errno == EPERM);
}

} // namespace

EnergyCounterAccess energyCounterAccess(int zones, int readable, int denied, bool runsAsRoot) {
    if (zones > 0 && readable > 0) {
        return EnergyCounterAccess::readable;
    }
    if (denied > 0 && !runsAsRoot) {
        return EnergyCounterAccess::rootOnly;
    }
    return EnergyCounterAccess::absent;
}

RaplEnergyCounters::~RaplEnergyCounters() = default;

RaplEnergyCounters::RaplEnergyCounters(std::string sysRoot)
    : files_(std::make_unique<HeldFiles>()) {
    namespace fs = std::filesystem;
    const fs::path base = fs::path(std::move(sysRoot)) / "class" / "powercap";
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(it->path());
    }
    // Directory order is arbitrary; sorting keeps the channel order stable between runs.
    std::sort(entries.begin(), entries.end());
    int zones = 0;
    int denied = 0;
    for (const auto& entry : entries) {
        const auto name = readAttribute((entry / "name").string());
        if (!name) {
            continue;
        }
        const auto kind = std::find_if(kZoneKinds.begin(), kZoneKinds.end(),
                                       [&](const ZoneKind& k) { return *name == k.zoneName; });
        if (kind == kZoneKinds.end()) {
            continue;
        }
        ++zones;
        const std::string energyPath = (entry / "energy_uj").string();
        if (!readCounter(energyPath)) {
            denied += refused(energyPath) ? 1 : 0;
            continue;
        }
        auto maxRange = readCounter((entry / "max_energy_range_uj").string());
        if (maxRange && *maxRange <= 0) {
            maxRange.reset();
        }
        zones_.push_back({energyPath, kind->channelName, maxRange, std::nullopt, 0});
    }
    access_ = energyCounterAccess(zones, static_cast<int>(zones_.size()), denied, ::geteuid() == 0);
}

std::int64_t RaplEnergyCounters::unwrapped(std::int64_t raw,
                                           std::optional<std::int64_t> previousRaw,
                                           std::optional<std::int64_t> maxRange,
                                           std::int64_t& wrapOffset) {
    if (previousRaw && raw < *previousRaw && maxRange && *previousRaw <= *maxRange &&
        raw <= *maxRange) {
        // Past the top of its range the counter starts again at 0. Only a counter that was near
        // the top can have wrapped between two readings; a drop from lower down is a reset.
        const std::int64_t sinceWrap = (*maxRange - *previousRaw) + raw;
        const bool wrapped = sinceWrap <= *maxRange / 2;
        if (wrapped && wrapOffset <= std::numeric_limits<std::int64_t>::max() - 2 * *maxRange) {
            wrapOffset += *maxRange;
        }
    }
    return wrapOffset + raw;
}

std::optional<std::vector<EnergyChannelSample>> RaplEnergyCounters::sample() {
    if (zones_.empty()) {
        return std::nullopt;
    }
    // A counter replaced since the last sample (in a copy of the tree) is opened afresh.
    files_->refresh();
    // Read every zone before changing any: a failed reading leaves the unwrapping untouched.
    std::vector<std::int64_t> raws;
    raws.reserve(zones_.size());
    for (const auto& zone : zones_) {
        const auto value = counterOf(files_->readAttribute(zone.energyPath));
        if (!value) {
            return std::nullopt;
        }
        raws.push_back(*value);
    }
    std::vector<EnergyChannelSample> samples;
    samples.reserve(zones_.size());
    for (std::size_t i = 0; i < zones_.size(); ++i) {
        auto& zone = zones_[i];
        const std::int64_t value =
            unwrapped(raws[i], zone.previousRaw, zone.maxRange, zone.wrapOffset);
        zone.previousRaw = raws[i];
        samples.push_back({std::string(kGroupName), zone.channelName, std::string("uJ"), value});
    }
    return samples;
}

} // namespace voltaro
