// The live pipeline's naming rule and its one walk over the window.

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

#include "details/chart_math.h"
#include "details/details_pipeline_stages.h"
#include "details/graph_build_engine.h"
#include "details/snapshot_window.h"
#include "naming/name_text.h"
#include "naming/process_attribution_presentation_service.h"
#include "naming/process_display.h"

namespace voltaro::DetailsDataPipeline::stages {
namespace {

namespace pas = ProcessAttributionPresentationService;

constexpr double kRecentLevelSeconds = 900.0;
constexpr std::size_t kPrefetchRows = 16;

// The latest-only naming context of the window. The naming service reads contiguous snapshots:
// the window is usually a run of the caller's input, and is copied only when it is not.
ProcessPresentationContext legacyContext(const SnapshotWindow& window, std::stop_token stopToken) {
    bool contiguous = true;
    for (std::size_t i = 1; i < window.size() && contiguous; ++i) {
        contiguous = window[i] == window[0] + i;
    }
    if (contiguous) {
        return pas::makeLatestOnlyPresentationContext(
            std::span<const DrainSnapshot>(window.front(), window.size()), std::move(stopToken));
    }
    std::vector<DrainSnapshot> copies;
    copies.reserve(window.size());
    for (const DrainSnapshot* snapshot : window) {
        copies.push_back(*snapshot);
    }
    return pas::makeLatestOnlyPresentationContext(copies, std::move(stopToken));
}

// Equal text, compared inline: names are compared for nearly every row of the window.
bool sameText(const std::string& a, const std::string& b) {
    const std::size_t size = a.size();
    if (size != b.size()) {
        return false;
    }
    const char* x = a.data();
    const char* y = b.data();
    std::size_t i = 0;
    for (; i + sizeof(std::uint64_t) <= size; i += sizeof(std::uint64_t)) {
        std::uint64_t u = 0;
        std::uint64_t v = 0;
        std::memcpy(&u, x + i, sizeof u);
        std::memcpy(&v, y + i, sizeof v);
        if (u != v) {
            return false;
        }
    }
    for (; i < size; ++i) {
        if (x[i] != y[i]) {
            return false;
        }
    }
    return true;
}

// A process name's application group and whether it is one of the monitor's own.
struct NameInfo {
    std::int32_t group = 0;
    bool tracker = false;
    // Decided under a collector key: rows of the name under another key are another group.
    bool keyed = false;
};

// Rows read under one collector key (or none) with the same executable name.
// A key that groups nothing is told apart by its length alone, which spares the walk a read of
// its text for nearly every row.
bool sameKey(const std::optional<std::string>& a, const std::optional<std::string>& b, bool keyed) {
    if (a.has_value() != b.has_value()) {
        return false;
    }
    if (!a) {
        return true;
    }
    return keyed ? sameText(*a, *b) : a->size() == b->size();
}

// Decides each executable name, under each collector key, once: the first process met with them
// fixes its group and tracker flag for every later process with both.
class GroupAssigner {
public:
    GroupAssigner(NamedWindow& named, const SnapshotWindow& window, std::stop_token stopToken)
        : named_(named), window_(window), stopToken_(std::move(stopToken)) {}

    // Rows are looked up first at the same position in the previous snapshot, which nearly
    // always lists the same processes in the same order.
    NameInfo info(std::size_t position, const ProcessDrain& process, bool blank) {
        NameInfo found;
        if (position < previousRows_.size() &&
            sameText(*previousRows_[position].name, process.name) &&
            sameKey(*previousRows_[position].key, process.processGroupKey,
                    previousRows_[position].info.keyed)) {
            found = previousRows_[position].info;
        } else {
            found = lookUp(process, blank);
        }
        currentRows_.push_back(Row{&process.name, &process.processGroupKey, found});
        return found;
    }

    void endSnapshot() {
        previousRows_.swap(currentRows_);
        currentRows_.clear();
    }

    // The latest-only context of the window, built once when first needed.
    void ensureContext() {
        if (!contextBuilt_) {
            named_.context = legacyContext(window_, stopToken_);
            contextBuilt_ = true;
        }
    }

private:
    struct Row {
        const std::string* name = nullptr;
        const std::optional<std::string>* key = nullptr;
        NameInfo info;
    };

    // Kept out of line: the walk's common case, a row where it was one snapshot before, stays
    // small.
    [[gnu::noinline]] NameInfo lookUp(const ProcessDrain& process, bool blank) {
        lookup_.assign(process.name);
        if (process.processGroupKey) {
            lookup_ += '\n';
            lookup_ += *process.processGroupKey;
        }
        if (const auto it = infoByName_.find(lookup_); it != infoByName_.end()) {
            return it->second;
        }
        return decide(process, blank);
    }

    NameInfo decide(const ProcessDrain& process, bool blank) {
        // Only a row without stored names reaches the context's rules.
        if (blank) {
            ensureContext();
        }
        std::string name = rowName(process, named_.context);
        const auto key = pas::collectorGroupKey(process);
        std::string identity = pas::visibleRowIdentity(name, key);
        auto [it, inserted] = groupIndexByName_.try_emplace(
            std::move(identity), static_cast<std::int32_t>(named_.appGroupNames.size()));
        if (inserted) {
            named_.appGroupNames.push_back(std::move(name));
            named_.appGroupIdentities.push_back(it->first);
        }
        const NameInfo info{it->second, GraphBuildEngine::isTrackerProcess(process),
                            key.has_value()};
        infoByName_.emplace(lookup_, info);
        return info;
    }

    NamedWindow& named_;
    const SnapshotWindow& window_;
    std::stop_token stopToken_;
    bool contextBuilt_ = false;
    StringMap<std::int32_t> groupIndexByName_;
    StringMap<NameInfo> infoByName_;
    std::vector<Row> previousRows_;
    std::vector<Row> currentRows_;
    // The executable name and collector key of the row being decided.
    std::string lookup_;
};

// The hidden workloads of one snapshot: (index into the aggregation's id list, watts).
using HiddenWatts = std::vector<std::pair<std::size_t, double>>;

double wattsOf(const HiddenWatts& hidden, std::size_t index) {
    for (const auto& [i, watts] : hidden) {
        if (i == index) {
            return watts;
        }
    }
    return 0.0;
}

// What one snapshot contributes to the interval that ends at the next one.
struct IntervalEnd {
    Date timestamp{};
    double totalW = 0.0;
    double processW = 0.0;
    double trackerW = 0.0;
    double unattributedW = 0.0;
    ComponentDrain components{};
    bool onBattery = false;
    HiddenWatts hidden;
};

const std::string* find(const StringMap<std::string>& map, std::string_view key) {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

} // namespace

std::string canonicalName(const ProcessDrain& process, const ProcessPresentationContext& context) {
    for (const auto* stored : {&process.canonicalName, &process.displayName}) {
        if (*stored) {
            const std::string_view trimmed = nametext::trimmedView(**stored);
            if (!trimmed.empty()) {
                return std::string(trimmed);
            }
        }
    }
    if (const auto it =
            context.canonicalNameByIdentity.find(ProcessIdentityView{process.pid, process.name});
        it != context.canonicalNameByIdentity.end()) {
        return it->second;
    }
    if (!context.aliasByExecutableLeaf.empty()) {
        if (const auto* alias = find(context.aliasByExecutableLeaf,
                                     nametext::lowercased(pas::executableLeaf(process)))) {
            return *alias;
        }
    }
    if (const auto* display = find(context.displayNameByProcessID, process.id())) {
        return *display;
    }
    return processDisplayName(process);
}

std::string rowName(const ProcessDrain& process, const ProcessPresentationContext& context) {
    // The visible grouping's own naming, so that the popover and the details table find each
    // group's energy under the row they show.
    return pas::visibleRowName(process, context);
}

NamedWindow nameWindow(const SnapshotWindow& window, std::stop_token stopToken) {
    NamedWindow named;
    named.groupStart.reserve(window.size() + 1);
    named.processW.reserve(window.size());
    named.trackerW.reserve(window.size());
    GroupAssigner assigner(named, window, stopToken);
    // Where each group's entry of the current snapshot is, and for which snapshot.
    std::vector<std::size_t> entryOfGroup;
    std::vector<std::size_t> snapshotOfEntry;
    for (std::size_t i = 0; i < window.size(); ++i) {
        if (stopToken.stop_requested()) {
            return named;
        }
        const auto& processes = window[i]->processes;
        double processW = 0.0;
        double trackerW = 0.0;
        const auto* next = i + 1 < window.size() ? &window[i + 1]->processes : nullptr;
        if (i + 2 < window.size()) {
            __builtin_prefetch(window[i + 2]);
        }
        // The row `offset` places ahead, in this snapshot or the next; null past those.
        const auto ahead = [&](std::size_t j, std::size_t offset) -> const ProcessDrain* {
            if (j + offset < processes.size()) {
                return &processes[j + offset];
            }
            const std::size_t k = j + offset - processes.size();
            return next != nullptr && k < next->size() ? &(*next)[k] : nullptr;
        };
        for (std::size_t j = 0; j < processes.size(); ++j) {
            // The walk is bound by memory: the rows' own lines are asked for well ahead, their
            // names (whose address is in those lines) a little later.
            if (const ProcessDrain* row = ahead(j, 2 * kPrefetchRows)) {
                __builtin_prefetch(row);
                __builtin_prefetch(&row->canonicalName);
                __builtin_prefetch(&row->drainW);
            }
            if (const ProcessDrain* row = ahead(j, kPrefetchRows)) {
                __builtin_prefetch(row->name.data());
            }
            const ProcessDrain& process = processes[j];
            const bool blank = !snapshot_window::isNonBlankName(process.canonicalName) &&
                               !snapshot_window::isNonBlankName(process.displayName);
            named.stored = named.stored && !blank;
            const NameInfo info = assigner.info(j, process, blank);
            const double watts = chart_math::nonNegative(process.drainW);
            processW += watts;
            if (info.tracker) {
                trackerW += watts;
            }
            const auto group = static_cast<std::size_t>(info.group);
            if (group >= entryOfGroup.size()) {
                entryOfGroup.resize(group + 1);
                snapshotOfEntry.resize(group + 1, window.size());
            }
            if (snapshotOfEntry[group] == i) {
                named.groups[entryOfGroup[group]].watts += watts;
            } else {
                snapshotOfEntry[group] = i;
                entryOfGroup[group] = named.groups.size();
                named.groups.push_back(GroupWatts{watts, info.group});
            }
        }
        assigner.endSnapshot();
        if (i == 0) {
            // Snapshots hold about as many groups as the first: one allocation for the window
            // instead of a doubling series, each copying everything so far onto fresh pages.
            named.groups.reserve(named.groups.size() * window.size() +
                                 named.groups.size() * window.size() / 8);
        }
        named.groupStart.push_back(named.groups.size());
        named.processW.push_back(processW);
        named.trackerW.push_back(trackerW);
    }
    if (!named.stored) {
        assigner.ensureContext();
    }
    return named;
}

AggregationResult aggregate(const SnapshotWindow& window, NamedWindow named,
                            std::int64_t /*maxChartPoints*/, std::stop_token stopToken,
                            std::span<const double> coveredSeconds) {
    AggregationResult result;
    const std::size_t count = std::min(window.size(), named.processW.size());
    result.appWatts = std::move(named.groups);
    result.appWattsStart = std::move(named.groupStart);
    result.appGroupNames = std::move(named.appGroupNames);
    result.appGroupIdentities = std::move(named.appGroupIdentities);
    if (window.empty()) {
        return result;
    }
    result.snapshotCount = static_cast<std::int64_t>(window.size());
    result.windowStart = window.front()->timestamp;
    result.windowEnd = window.back()->timestamp;
    result.systemPowerRaw.reserve(count);
    result.appWhByIndex.assign(result.appGroupNames.size(), 0.0);
    const Date recentCutoff = result.windowEnd.addingSeconds(-kRecentLevelSeconds);
    if (stopToken.stop_requested()) {
        return result;
    }

    // Hidden workloads by id; their index keys the per-snapshot lists.
    StringMap<std::size_t> hiddenIndexByID;
    std::vector<std::string> hiddenIDs;
    std::vector<HiddenDrain> latestHidden;
    std::vector<double> hiddenWh;
    std::string hiddenKey;
    const std::vector<GroupWatts>& rows = result.appWatts;
    // Counted hours of the interval that ends at each snapshot (0 when it does not count).
    std::vector<double> hoursInto(count + 1, 0.0);
    // Hours a snapshot that stands for a span of time counts at its own power.
    std::vector<double> ownHours(count, 0.0);

    IntervalEnd previous;
    IntervalEnd current;
    // A reading drawn only (its time is in an averaged snapshot's energy) opens no interval.
    bool previousDrawnOnly = false;
    for (std::size_t i = 0; i < count; ++i) {
        const DrainSnapshot& snapshot = *window[i];
        current.timestamp = snapshot.timestamp;
        current.totalW = snapshot.totalDischargeW;
        current.unattributedW = snapshot.unattributedW;
        current.components = snapshot.components;
        current.onBattery = snapshot.powerContext && snapshot.powerContext->onBatteryPower;
        current.processW = named.processW[i];
        current.trackerW = named.trackerW[i];

        result.systemPowerRaw.push_back(PowerTrendPoint{
            static_cast<std::int64_t>(i), snapshot.timestamp, snapshot.totalDischargeW,
            current.processW, snapshot.components.screenW + snapshot.components.usbW,
            snapshot.unattributedW, current.onBattery});

        if (snapshot.powerContext && snapshot.powerContext->batteryLevelPercent) {
            const BatteryLevelSample level{snapshot.timestamp,
                                           *snapshot.powerContext->batteryLevelPercent};
            result.batteryLevelRaw.push_back(level);
            if (!result.firstBatteryLevel) {
                result.firstBatteryLevel = level;
            }
            result.lastBatteryLevel = level;
            if (snapshot.timestamp >= recentCutoff) {
                result.recentBatteryLevels.push_back(level);
            }
        }

        current.hidden.clear();
        for (const auto& hidden : snapshot.hidden) {
            hiddenKey.assign(rawValue(hidden.kind));
            hiddenKey += '-';
            hiddenKey += hidden.identifier;
            auto it = hiddenIndexByID.find(hiddenKey);
            if (it == hiddenIndexByID.end()) {
                it = hiddenIndexByID.emplace(hiddenKey, hiddenIDs.size()).first;
                hiddenIDs.push_back(hiddenKey);
                latestHidden.push_back(hidden);
                hiddenWh.push_back(0.0);
            } else {
                latestHidden[it->second] = hidden;
            }
            const double watts = chart_math::nonNegative(hidden.drainW);
            bool replaced = false;
            for (auto& entry : current.hidden) {
                if (entry.first == it->second) {
                    entry.second = watts;
                    replaced = true;
                }
            }
            if (!replaced) {
                current.hidden.emplace_back(it->second, watts);
            }
        }

        const double covered = i < coveredSeconds.size() ? coveredSeconds[i] : 0.0;
        const double seconds = i == 0 ? 0.0 : current.timestamp.secondsSince(previous.timestamp);
        if (covered > 0.0) {
            // An averaged bucket: its energy is its own, whatever lies before it.
            const double hours = covered / 3600.0;
            const auto add = [hours](double& sum, double watts) {
                sum += chart_math::nonNegative(watts) * hours;
            };
            const double totalWh = chart_math::nonNegative(current.totalW) * hours;
            result.totalWh += totalWh;
            if (current.onBattery) {
                result.batteryWh += totalWh;
            }
            add(result.trackerWh, current.trackerW);
            add(result.processWh, current.processW);
            const ComponentDrain& b = current.components;
            add(result.screenWh, b.screenW);
            add(result.usbWh, b.usbW);
            add(result.unattributedWh, current.unattributedW);
            add(result.cpuWh, b.cpuW);
            add(result.gpuWh, b.gpuW);
            add(result.aneWh, b.aneW);
            add(result.ramWh, b.ramW);
            add(result.pciWh, b.pciW);
            result.sampleHours += hours;
            ownHours[i] = hours;
            for (const auto& [index, watts] : current.hidden) {
                if (watts > 0.0) {
                    hiddenWh[index] += watts * hours;
                }
            }
        } else if (covered == 0.0 && !previousDrawnOnly &&
                   seconds > chart_math::kNearDuplicateSeconds) {
            const double hours = chart_math::cappedIntervalHours(seconds);
            const auto add = [hours](double& sum, double a, double b) {
                sum += chart_math::nonNegative((a + b) / 2.0) * hours;
            };
            const double totalWh =
                chart_math::nonNegative((previous.totalW + current.totalW) / 2.0) * hours;
            result.totalWh += totalWh;
            if (previous.onBattery || current.onBattery) {
                result.batteryWh += totalWh;
            }
            add(result.trackerWh, previous.trackerW, current.trackerW);
            add(result.processWh, previous.processW, current.processW);
            const ComponentDrain& a = previous.components;
            const ComponentDrain& b = current.components;
            add(result.screenWh, a.screenW, b.screenW);
            add(result.usbWh, a.usbW, b.usbW);
            add(result.unattributedWh, previous.unattributedW, current.unattributedW);
            add(result.cpuWh, a.cpuW, b.cpuW);
            add(result.gpuWh, a.gpuW, b.gpuW);
            add(result.aneWh, a.aneW, b.aneW);
            add(result.ramWh, a.ramW, b.ramW);
            add(result.pciWh, a.pciW, b.pciW);
            result.sampleHours += hours;
            hoursInto[i] = hours;
            for (const auto& [index, watts] : current.hidden) {
                const double mean = (wattsOf(previous.hidden, index) + watts) / 2.0;
                if (mean > 0.0) {
                    hiddenWh[index] += mean * hours;
                }
            }
        }
        previousDrawnOnly = covered < 0.0;
        std::swap(previous, current);
        if (stopToken.stop_requested()) {
            break;
        }
    }
    // Each group gains the mean of its two ends over every counted interval. Row power is never
    // negative, so every mean counts, and the sum can be taken row by row: a row weighs half the
    // hours of the intervals on either side of its snapshot.
    for (std::size_t i = 0; i < result.systemPowerRaw.size(); ++i) {
        const double weight = (hoursInto[i] + hoursInto[i + 1]) / 2.0 + ownHours[i];
        if (weight == 0.0) {
            continue;
        }
        for (std::size_t k = result.appWattsStart[i]; k < result.appWattsStart[i + 1]; ++k) {
            result.appWhByIndex[static_cast<std::size_t>(rows[k].group)] += rows[k].watts * weight;
        }
    }
    if (std::any_of(ownHours.begin(), ownHours.end(), [](double h) { return h > 0.0; })) {
        result.ownHours = std::move(ownHours);
    }
    hoursInto.resize(count);
    result.intervalHours = std::move(hoursInto);
    for (std::size_t k = 0; k < hiddenIDs.size(); ++k) {
        result.latestHiddenByID.emplace(hiddenIDs[k], std::move(latestHidden[k]));
        // Only workloads with energy have an entry, as when the sums are kept by id.
        if (hiddenWh[k] > 0.0) {
            result.hiddenWhByID.emplace(hiddenIDs[k], hiddenWh[k]);
        }
    }
    return result;
}

} // namespace voltaro::DetailsDataPipeline::stages
