/*
 * Integrates timed watt readings into watt-hours and joins them with the newest snapshot to give
 * ranked process groups, hidden drains, chart series and averages. Rows become samples, samples
 * are laid out by time, and integrateGroupedWatts sums them per key. Live processes meet those
 * sums through processGroupKey, so a row's group key has to equal what that function returns for
 * the process. The builders take their inputs by const reference and keep nothing between calls,
 * so they can be called in any order.
 */
#include "store/details_read_model_builders.h"

#include "core/text.h"
#include "naming/process_attribution_presentation_service.h"
#include "naming/process_display.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace voltaro::details_builders {

namespace {

// Longest gap between neighbouring samples that counts in full. A longer one is charged as 60 s,
// so 6 W on both sides of a 300 s gap gives 0.1 Wh, not 0.5 Wh.
constexpr double kMaxIntervalSeconds = 60.0;

// Orders NaN below everything, so sorts by value stay strict weak orderings.
double sortKey(double value) {
    return std::isnan(value) ? -std::numeric_limits<double>::infinity() : value;
}

// A value that counts only when positive: negative and NaN give 0.
double nonNegative(double value) {
    return value > 0 ? value : 0.0;
}

// Each drain is clamped before it is added, so one NaN reading cannot turn the whole sum into NaN
// and a negative one cannot cancel another process.
double summedDrain(const std::vector<ProcessDrain>& processes) {
    double sum = 0.0;
    for (const auto& process : processes) {
        sum += nonNegative(process.drainW);
    }
    return sum;
}

using WattsByTime = std::map<double, std::unordered_map<std::string, double>>;

// The ordered map puts the times in rising order whatever the order of the samples. Two samples
// with the same time and key are not added up: the later one in the input replaces the earlier.
WattsByTime wattsByTime(const std::vector<WattSample>& samples) {
    WattsByTime byTime;
    for (const auto& sample : samples) {
        byTime[sample.timestamp][sample.key] = sample.watts;
    }
    return byTime;
}

// A key with no reading at some time counts as drawing 0 W then.
double wattsAt(const std::unordered_map<std::string, double>& watts, const std::string& key) {
    const auto it = watts.find(key);
    return it == watts.end() ? 0.0 : it->second;
}

std::vector<WattSample> processSamples(const std::vector<GroupedProcessWindowRow>& rows) {
    std::vector<WattSample> samples;
    samples.reserve(rows.size());
    for (const auto& row : rows) {
        samples.push_back(WattSample{row.timestamp, row.groupKey, row.groupWatts});
    }
    return samples;
}

// The set both drops repeats and sorts, so the result does not depend on the order of the members.
std::vector<std::string> distinctSortedFlags(const std::vector<ProcessDrain>& members) {
    std::set<std::string> flags;
    for (const auto& member : members) {
        flags.insert(member.sourceFlags.begin(), member.sourceFlags.end());
    }
    return {flags.begin(), flags.end()};
}

} // namespace

// Converting a double beyond the float range is undefined behaviour, so such values become
// infinities first: 1e39 gives positive infinity.
float chartFloat(double value) {
    if (std::isnan(value)) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    constexpr double limit = std::numeric_limits<float>::max();
    if (value > limit) {
        return std::numeric_limits<float>::infinity();
    }
    if (value < -limit) {
        return -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(value);
}

// Trapezoid rule per key over each pair of neighbouring times: 10 W at 0 s and 20 W at 30 s
// average 15 W over 1/120 h, which adds 0.125 Wh.
std::map<std::string, double> integrateGroupedWatts(const std::vector<WattSample>& samples) {
    std::map<std::string, double> result;
    const WattsByTime byTime = wattsByTime(samples);
    // One distinct time spans no interval, so the result is empty rather than a set of zero
    // entries. Callers read a missing key as 0 Wh.
    if (byTime.size() < 2) {
        return result;
    }
    auto previous = byTime.begin();
    // The step expression moves both iterators and also runs on continue, so a skipped interval
    // still advances the pair.
    for (auto current = std::next(previous); current != byTime.end(); previous = current++) {
        const double dt = current->first - previous->first;
        if (!(dt > 0)) {
            continue;
        }
        const double hours = (dt < kMaxIntervalSeconds ? dt : kMaxIntervalSeconds) / 3600.0;
        // Keys from both ends, each once: a key that appears or vanishes within the interval is
        // still charged, with 0 W at the end where it is missing.
        std::unordered_set<std::string> keys;
        for (const auto& [key, watts] : previous->second) {
            keys.insert(key);
        }
        for (const auto& [key, watts] : current->second) {
            keys.insert(key);
        }
        for (const auto& key : keys) {
            const double average =
                (wattsAt(previous->second, key) + wattsAt(current->second, key)) * 0.5;
            // The clamp is on the average, not on each end, so -4 W and 10 W count as 3 W. A
            // negative or NaN average adds 0, yet the key still gets an entry.
            result[key] += average >= 0 ? hours * average : 0.0;
        }
    }
    return result;
}

// Takes the first field that is present, even if its text is empty. The group row made in
// buildGroupedProcessData sets processGroupKey, so it maps back to its own group here.
std::string processGroupKey(const ProcessDrain& process) {
    if (process.processGroupKey) {
        return *process.processGroupKey;
    }
    if (process.canonicalName) {
        return *process.canonicalName;
    }
    return processDisplayName(process);
}

std::string processLabel(const ProcessDrain& process) {
    // A program read outside its application's unit is shown as itself, as the live list shows
    // it, so the window's energy for it is found under the same row.
    if (const auto key = ProcessAttributionPresentationService::collectorGroupKey(process);
        key && !key->starts_with("application:")) {
        // An empty display name is passed over here, unlike in the fallbacks below, which test
        // only whether the field is present.
        return process.displayName && !process.displayName->empty() ? *process.displayName
                                                                    : processDisplayName(process);
    }
    if (process.canonicalName) {
        return *process.canonicalName;
    }
    if (process.displayName) {
        return *process.displayName;
    }
    return processDisplayName(process);
}

// Keeps the first label seen for a key, but replaces it while it merely repeats the key apart from
// case. For key "editor", the labels "Editor", "Text Editor", "Helper" end as "Text Editor": the
// second says more than the key, and the third comes too late.
std::map<std::string, std::string>
latestCanonicalNameLookup(const std::vector<ProcessDrain>& processes) {
    std::map<std::string, std::string> labels;
    for (const auto& process : processes) {
        const std::string key = processGroupKey(process);
        std::string label = processLabel(process);
        const auto it = labels.find(key);
        if (it == labels.end()) {
            labels.emplace(key, std::move(label));
        } else if (text::equalsCaseInsensitive(it->second, key) &&
                   !text::equalsCaseInsensitive(label, key)) {
            it->second = std::move(label);
        }
    }
    return labels;
}

// Picks by highest presentation score, then highest drain, then lowest pid. With scores 2, 2, 1
// and drains 3 W, 5 W, 9 W the second wins, as drain only matters between equal scores. The pid
// settles exact ties without regard to input order.
std::optional<ProcessDrain> groupedRepresentative(const std::vector<ProcessDrain>& processes,
                                                  const std::string& /*groupKey*/) {
    if (processes.empty()) {
        return std::nullopt;
    }
    const ProcessDrain* best = &processes.front();
    int bestScore = processPresentationScore(*best);
    for (std::size_t i = 1; i < processes.size(); ++i) {
        const ProcessDrain& candidate = processes[i];
        const int score = processPresentationScore(candidate);
        bool better = false;
        if (score != bestScore) {
            better = score > bestScore;
        } else if (candidate.drainW > best->drainW) {
            better = true;
        } else if (candidate.drainW == best->drainW) {
            better = candidate.pid < best->pid;
        }
        if (better) {
            best = &candidate;
            bestScore = score;
        }
    }
    return *best;
}

// Groups come from the newest snapshot alone. A key found only in the window's rows keeps its
// energy in groupedWhByKey but gets no group.
GroupedProcessData
buildGroupedProcessData(const DrainSnapshot& latestSnapshot,
                        const std::vector<GroupedProcessWindowRow>& groupedRows) {
    GroupedProcessData data;
    data.groupedWhByKey = integrateGroupedWatts(processSamples(groupedRows));
    const auto labels = latestCanonicalNameLookup(latestSnapshot.processes);

    // Keys in the order the newest snapshot first shows them.
    std::vector<std::string> keyOrder;
    // This map has no order of its own, so keyOrder records one; the stable sort at the end then
    // leaves full ties in that order.
    std::unordered_map<std::string, std::vector<ProcessDrain>> membersByKey;
    for (const auto& process : latestSnapshot.processes) {
        const std::string key = processGroupKey(process);
        auto [it, inserted] = membersByKey.try_emplace(key);
        if (inserted) {
            keyOrder.push_back(key);
        }
        it->second.push_back(process);
    }

    // Includes keys with no live process, so the shares of the groups shown can add up to less
    // than 1.
    double totalWh = 0.0;
    for (const auto& [key, wh] : data.groupedWhByKey) {
        totalWh += wh;
    }
    // The floor avoids dividing by zero: with no energy at all every share is 0 / 0.0001 = 0. With
    // a total of 4 Wh, a group of 1 Wh gets 0.25.
    const double denominator = totalWh > 0.0001 ? totalWh : 0.0001;

    for (const auto& key : keyOrder) {
        auto& members = membersByKey[key];
        const auto representative = groupedRepresentative(members, key);
        if (!representative) {
            continue;
        }
        std::string label;
        if (auto it = labels.find(key); it != labels.end()) {
            label = it->second;
        } else if (representative->canonicalName) {
            label = *representative->canonicalName;
        } else if (representative->displayName) {
            label = *representative->displayName;
        } else {
            label = processDisplayName(*representative);
        }
        const auto whIt = data.groupedWhByKey.find(key);
        // A live group has no entry when the window holds no rows for it or too few times to
        // integrate.
        const double groupWh = whIt == data.groupedWhByKey.end() ? 0.0 : whIt->second;

        // Highest drain first, NaN last, and the better presentation score first among equal
        // drains. The representative is already a copy, so reordering the members does not disturb
        // it.
        std::stable_sort(members.begin(), members.end(),
                         [](const ProcessDrain& a, const ProcessDrain& b) {
                             const double da = sortKey(a.drainW);
                             const double db = sortKey(b.drainW);
                             if (da != db) {
                                 return da > db;
                             }
                             return processPresentationScore(a) > processPresentationScore(b);
                         });

        ProcessDrain groupRow;
        // The group row is no real process, so its pid is computed from the key instead of being
        // borrowed from a member.
        groupRow.pid = ProcessAttributionPresentationService::stableSyntheticPID(key);
        groupRow.name = representative->name;
        groupRow.bundleID = representative->bundleID;
        groupRow.displayName = label;
        groupRow.canonicalName = label;
        groupRow.processGroupKey = key;
        groupRow.drainW = summedDrain(members);
        groupRow.energyShare = groupWh / denominator;
        // These CPU and RAM figures are the representative's own, not sums over the members as
        // drainW is.
        groupRow.rawCPUPercent = representative->rawCPUPercent;
        groupRow.cpuCapacityFraction = representative->cpuCapacityFraction;
        groupRow.cpuAttributedW = representative->cpuAttributedW;
        groupRow.ramAttributedW = representative->ramAttributedW;
        groupRow.sourceFlags = distinctSortedFlags(members);

        // Read before groupRow is moved from below.
        const double totalDrainW = groupRow.drainW;
        std::vector<ProcessDrain> processes;
        processes.reserve(members.size() + 1);
        // The group's own row goes first and its members follow. Adding up the drains of the whole
        // list would therefore count the group twice.
        processes.push_back(std::move(groupRow));
        processes.insert(processes.end(), members.begin(), members.end());
        data.processGroups.emplace_back(label, totalDrainW, groupWh, *representative,
                                        std::move(processes));
    }

    // Ranks by energy over the window and uses the present drain only to break ties.
    std::stable_sort(data.processGroups.begin(), data.processGroups.end(),
                     [](const ProcessGroup& a, const ProcessGroup& b) {
                         const double ea = sortKey(a.totalEnergyWh);
                         const double eb = sortKey(b.totalEnergyWh);
                         if (ea != eb) {
                             return ea > eb;
                         }
                         return sortKey(a.totalDrainW) > sortKey(b.totalDrainW);
                     });
    return data;
}

HiddenReadModel buildHiddenData(const std::vector<HiddenDrain>& latestHiddenRows,
                                const std::vector<GroupedHiddenWindowRow>& groupedRows) {
    std::vector<WattSample> samples;
    samples.reserve(groupedRows.size());
    for (const auto& row : groupedRows) {
        samples.push_back(WattSample{row.timestamp, row.hiddenID, row.drainWatts});
    }
    const auto whByID = integrateGroupedWatts(samples);
    // Gives 0 for an id the integration left out, so each id stored below has a value.
    const auto whOf = [&](const std::string& id) {
        const auto it = whByID.find(id);
        return it == whByID.end() ? 0.0 : it->second;
    };

    HiddenReadModel model;
    model.hiddenDrains = latestHiddenRows;
    std::stable_sort(model.hiddenDrains.begin(), model.hiddenDrains.end(),
                     [](const HiddenDrain& a, const HiddenDrain& b) {
                         return sortKey(a.drainW) > sortKey(b.drainW);
                     });
    std::unordered_set<std::string> latestIDs;
    for (const auto& drain : model.hiddenDrains) {
        // Has to equal hiddenID in the window rows for the energy to be found.
        const std::string id = drain.id();
        latestIDs.insert(id);
        model.hiddenTotalWhByID[id] = whOf(id);
    }
    // Adds ids that drew power during the window but are absent from the latest rows, so their
    // energy is not lost. A repeated id just stores the same total again.
    for (const auto& row : groupedRows) {
        if (!latestIDs.contains(row.hiddenID)) {
            model.hiddenTotalWhByID[row.hiddenID] = whOf(row.hiddenID);
        }
    }
    return model;
}

AppSeriesReadModel buildAppSeries(const DrainSnapshot& latestSnapshot,
                                  const std::vector<GroupedProcessWindowRow>& groupedRows,
                                  double referenceTimestamp, std::int64_t maxAppSeries) {
    AppSeriesReadModel model;
    if (maxAppSeries <= 0) {
        return model;
    }
    const auto samples = processSamples(groupedRows);
    const auto whByKey = integrateGroupedWatts(samples);
    // The pairs start in key order, and the stable sort keeps that order between equal energies,
    // so the cut below picks the same keys for the same data.
    std::vector<std::pair<std::string, double>> chosen(whByKey.begin(), whByKey.end());
    std::stable_sort(chosen.begin(), chosen.end(), [](const auto& a, const auto& b) {
        return sortKey(a.second) > sortKey(b.second);
    });
    // The early return above guarantees a positive limit, so the unsigned cast keeps its value.
    // Inside the branch it is below the vector's size and so fits size_t.
    if (static_cast<std::uint64_t>(maxAppSeries) < chosen.size()) {
        chosen.resize(static_cast<std::size_t>(maxAppSeries));
    }
    if (chosen.empty()) {
        return model;
    }
    const auto labels = latestCanonicalNameLookup(latestSnapshot.processes);
    const WattsByTime byTime = wattsByTime(samples);

    for (const auto& [key, wh] : chosen) {
        const auto labelIt = labels.find(key);
        // A key with no process in the newest snapshot has no label and is shown by the key
        // itself.
        const std::string label = labelIt == labels.end() ? key : labelIt->second;
        std::vector<ChartPoint> powerPoints;
        std::vector<ChartPoint> energyPoints;
        powerPoints.reserve(byTime.size());
        energyPoints.reserve(byTime.size());
        double cumulativeWh = 0.0;
        double previousWatts = 0.0;
        double previousTime = 0.0;
        bool first = true;
        // Walks every time in the window, not just those where this key was read, so all series
        // share the same x positions and a missing reading is drawn as 0 W.
        for (const auto& [time, wattsByKey] : byTime) {
            const double watts = wattsAt(wattsByKey, key);
            if (!first) {
                const double dt = time - previousTime;
                // The same cap and clamped average as in integrateGroupedWatts, so the last energy
                // point agrees with the total the key was ranked by. Changing one requires
                // changing the other.
                const double hours =
                    dt > 0 ? (dt < kMaxIntervalSeconds ? dt : kMaxIntervalSeconds) / 3600.0 : 0.0;
                const double average = (previousWatts + watts) * 0.5;
                cumulativeWh += hours * (average > 0 ? average : 0.0);
            }
            const Date date = Date::fromUnixSeconds(time);
            // The reference is subtracted while still in double. Present-day Unix seconds held in
            // a float are 128 s apart, which would merge neighbouring points.
            const float xOffset = chartFloat(time - referenceTimestamp);
            powerPoints.push_back(ChartPoint{date, xOffset, chartFloat(watts)});
            energyPoints.push_back(ChartPoint{date, xOffset, chartFloat(cumulativeWh)});
            previousWatts = watts;
            previousTime = time;
            first = false;
        }
        model.appPowerSeries.emplace_back(label, std::move(powerPoints));
        model.appEnergySeries.emplace_back(label, std::move(energyPoints));
    }
    return model;
}

ComponentAverages instantaneousAverages(const DrainSnapshot& snapshot) {
    ComponentAverages averages;
    // Taken as it is, while the parts below count negative or NaN values as 0.
    averages.totalW = snapshot.totalDischargeW;
    averages.processW = summedDrain(snapshot.processes);
    averages.screenW = nonNegative(snapshot.components.screenW);
    averages.usbW = nonNegative(snapshot.components.usbW);
    averages.unattributedW = nonNegative(snapshot.unattributedW);
    averages.cpuW = nonNegative(snapshot.components.cpuW);
    averages.gpuW = nonNegative(snapshot.components.gpuW);
    averages.aneW = nonNegative(snapshot.components.aneW);
    averages.ramW = nonNegative(snapshot.components.ramW);
    averages.pciW = nonNegative(snapshot.components.pciW);
    return averages;
}

ComponentAverages buildComponentAverages(const DetailsWindowSummaryRow& summary,
                                         const DrainSnapshot& fallbackSnapshot) {
    // Written as a negation so that NaN hours take the fallback along with zero and negative ones;
    // the divisions below then have a positive divisor.
    if (!(summary.sampleHours > 0)) {
        return instantaneousAverages(fallbackSnapshot);
    }
    const double hours = summary.sampleHours;
    ComponentAverages averages;
    // Watt-hours over hours give mean watts: 12 Wh over 4 h is 3 W. Unlike the fallback, this path
    // does not clamp the parts.
    averages.totalW = summary.totalWh / hours;
    averages.processW = summary.processWh / hours;
    averages.screenW = summary.screenWh / hours;
    averages.usbW = summary.usbWh / hours;
    averages.unattributedW = summary.unattributedWh / hours;
    averages.cpuW = summary.cpuWh / hours;
    averages.gpuW = summary.gpuWh / hours;
    averages.aneW = summary.aneWh / hours;
    averages.ramW = summary.ramWh / hours;
    averages.pciW = summary.pciWh / hours;
    return averages;
}

// Change of y per hour, negative while y falls: from 80 to 79 over 900 s gives -1 / 0.25 = -4. The
// points must be in time order, as the last one is taken as the newest.
std::optional<double> calculateBatteryDrainRate(const std::vector<ChartPoint>& points) {
    if (points.size() < 2) {
        return std::nullopt;
    }
    // The 15 minutes are counted back from the last point, not from the current time, so old data
    // still gives a rate.
    const Date cutoff = points.back().timestamp.addingSeconds(-900);
    std::vector<const ChartPoint*> recent;
    for (const auto& point : points) {
        if (point.timestamp >= cutoff) {
            recent.push_back(&point);
        }
    }
    const ChartPoint* first = &points.front();
    const ChartPoint* last = &points.back();
    // With only one point in the last 15 minutes there is no span to measure, so the rate falls
    // back to the whole range.
    if (recent.size() >= 2) {
        first = recent.front();
        last = recent.back();
    }
    const double hours = last->timestamp.secondsSince(first->timestamp) / 3600.0;
    // Spans of 36 s or less give no rate, since dividing by so little time would blow a tiny
    // change up into a large one. The test also covers zero and negative spans.
    if (!(hours > 0.01)) {
        return std::nullopt;
    }
    return (static_cast<double>(last->y) - static_cast<double>(first->y)) / hours;
}

} // namespace voltaro::details_builders
