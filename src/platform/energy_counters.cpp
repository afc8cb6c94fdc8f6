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
#include <map>
#include <set>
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

enum class ZoneKind { package, core, uncore, memory, platform };

std::optional<ZoneKind> zoneKind(const std::string& name) {
    // One package per socket ("package-0"), or per die where a package has several
    // ("package-0-die-1").
    if (name.starts_with("package-")) {
        return ZoneKind::package;
    }
    if (name == "core") {
        return ZoneKind::core;
    }
    if (name == "uncore") {
        return ZoneKind::uncore;
    }
    if (name == "dram") {
        return ZoneKind::memory;
    }
    // psys is the whole platform as the power-delivery controller sees it: the system-total
    // reading, not a component beside the others.
    if (name == "psys") {
        return ZoneKind::platform;
    }
    return std::nullopt;
}

// A zone as the powercap class lists it: its folder ("intel-rapl:0:1"), the control type it
// belongs to ("intel-rapl"), its top-level zone ("intel-rapl:0") and the zone it is a part of
// ("intel-rapl:0"; empty for a top-level zone).
struct FoundZone {
    std::filesystem::path path;
    std::string folder;
    std::string name;
    ZoneKind kind;
    std::string controlType;
    std::string topLevel;
    std::string parent;
};

std::optional<FoundZone> foundZone(const std::filesystem::path& path,
                                   const std::optional<std::string>& name) {
    const std::string folder = path.filename().string();
    const auto firstColon = folder.find(':');
    // A folder without an index is a control type, not a zone.
    if (!name || firstColon == std::string::npos) {
        return std::nullopt;
    }
    const auto kind = zoneKind(*name);
    if (!kind) {
        return std::nullopt;
    }
    const auto lastColon = folder.rfind(':');
    return FoundZone{path,
                     folder,
                     *name,
                     *kind,
                     folder.substr(0, firstColon),
                     folder.substr(0, folder.find(':', firstColon + 1)),
                     lastColon == firstColon ? std::string() : folder.substr(0, lastColon)};
}

// The zones to read: a top-level zone listed under a second control type under the same name
// (the package again through intel-rapl-mmio) is the same zone, counted once, as intel-rapl
// gives it where it does; its parts go with it.
std::vector<FoundZone> withoutSecondInterfaces(std::vector<FoundZone> found) {
    std::map<std::string, std::string> chosenByName;
    for (const auto& zone : found) {
        if (!zone.parent.empty()) {
            continue;
        }
        const auto [it, inserted] = chosenByName.emplace(zone.name, zone.folder);
        if (!inserted && zone.controlType == "intel-rapl") {
            it->second = zone.folder;
        }
    }
    std::set<std::string> dropped;
    for (const auto& zone : found) {
        if (zone.parent.empty() && chosenByName[zone.name] != zone.folder) {
            dropped.insert(zone.folder);
        }
    }
    std::erase_if(found, [&](const FoundZone& zone) { return dropped.contains(zone.topLevel); });
    return found;
}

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
    // Directory order is arbitrary; sorting keeps the channel order stable between runs, and
    // puts each zone before its parts.
    std::sort(entries.begin(), entries.end());
    std::vector<FoundZone> found;
    for (const auto& entry : entries) {
        if (auto zone = foundZone(entry, readAttribute((entry / "name").string()))) {
            found.push_back(std::move(*zone));
        }
    }
    found = withoutSecondInterfaces(std::move(found));

    int denied = 0;
    // The readable zones, by folder.
    std::map<std::string, std::size_t> readable;
    std::vector<const FoundZone*> read;
    for (const auto& zone : found) {
        layout_.graphics = layout_.graphics || zone.kind == ZoneKind::uncore;
        layout_.memory = layout_.memory || zone.kind == ZoneKind::memory;
        layout_.platform = layout_.platform || zone.kind == ZoneKind::platform;
        const std::string energyPath = (zone.path / "energy_uj").string();
        if (!readCounter(energyPath)) {
            denied += refused(energyPath) ? 1 : 0;
            continue;
        }
        auto maxRange = readCounter((zone.path / "max_energy_range_uj").string());
        if (maxRange && *maxRange <= 0) {
            maxRange.reset();
        }
        readable.emplace(zone.folder, zones_.size());
        read.push_back(&zone);
        zones_.push_back({energyPath, maxRange, std::nullopt, 0, std::nullopt});
    }
    const bool packages = std::any_of(read.begin(), read.end(), [](const FoundZone* zone) {
        return zone->kind == ZoneKind::package;
    });
    const auto isReadPackage = [&](const std::string& folder) {
        const auto it = readable.find(folder);
        return it != readable.end() && read[it->second]->kind == ZoneKind::package;
    };
    for (std::size_t i = 0; i < read.size(); ++i) {
        const FoundZone& zone = *read[i];
        switch (zone.kind) {
        case ZoneKind::package: {
            std::vector<std::size_t> graphics;
            for (std::size_t j = 0; j < read.size(); ++j) {
                if (read[j]->kind == ZoneKind::uncore && read[j]->parent == zone.folder) {
                    graphics.push_back(j);
                }
            }
            channels_.push_back({"CPU Energy", i, std::move(graphics)});
            break;
        }
        case ZoneKind::core:
            // Part of a package: the processor only where no package is read.
            if (!packages) {
                channels_.push_back({"CPU Energy", i, {}});
            }
            break;
        case ZoneKind::uncore:
            // A package's graphics, taken out of its package above; one whose package is not
            // read is not counted beside the packages that are.
            if (!packages || isReadPackage(zone.parent)) {
                channels_.push_back({"GPU Energy", i, {}});
            }
            break;
        case ZoneKind::memory:
            channels_.push_back({"DRAM Energy", i, {}});
            break;
        case ZoneKind::platform:
            channels_.push_back({kSystemChannelName, i, {}});
            break;
        }
    }
    access_ = energyCounterAccess(static_cast<int>(found.size()), static_cast<int>(zones_.size()),
                                  denied, ::geteuid() == 0);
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
    if (channels_.empty()) {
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
    std::vector<std::int64_t> values;
    values.reserve(zones_.size());
    for (std::size_t i = 0; i < zones_.size(); ++i) {
        auto& zone = zones_[i];
        values.push_back(unwrapped(raws[i], zone.previousRaw, zone.maxRange, zone.wrapOffset));
        zone.previousRaw = raws[i];
    }
    // The energy a zone counted since the last reading; absent on the first, or after a reset.
    const auto grown = [&](std::size_t i) -> std::optional<std::int64_t> {
        const auto& before = zones_[i].previousValue;
        if (!before || values[i] < *before) {
            return std::nullopt;
        }
        return values[i] - *before;
    };
    std::vector<EnergyChannelSample> samples;
    samples.reserve(channels_.size());
    for (auto& channel : channels_) {
        if (channel.less.empty()) {
            channel.value = values[channel.zone];
        } else if (!zones_[channel.zone].previousValue) {
            channel.value = values[channel.zone];
        } else {
            // The package less what its parts counted over the same interval; a part never
            // counts more than its package, but the two are read a moment apart.
            auto energy = grown(channel.zone);
            for (const std::size_t part : channel.less) {
                const auto partEnergy = grown(part);
                energy = energy && partEnergy ? std::optional(*energy - *partEnergy) : std::nullopt;
            }
            // A counter that was reset: the channel drops too, and is counted from there.
            channel.value = energy ? channel.value + std::max<std::int64_t>(*energy, 0) : 0;
        }
        samples.push_back(
            {std::string(kGroupName), std::string(channel.name), std::string("uJ"), channel.value});
    }
    for (std::size_t i = 0; i < zones_.size(); ++i) {
        zones_[i].previousValue = values[i];
    }
    return samples;
}

} // namespace voltaro
