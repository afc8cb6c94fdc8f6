/*
 * Chooses and orders the few process rows to show from a live snapshot and an hour's energy
 * figures. The processes are grouped, the Apple system rows are folded into one, dismissed rows
 * are dropped, and the rest is sorted and cut to the row limit. The grouping's maps, keyed by row
 * id, carry energy, subprocesses and representatives between these steps, so folding has to re-key
 * what it merges. Distinctions are worked out before rows are dropped and attached after the cut.
 */
#include "viewmodel/popover_top_processes.h"

#include "naming/apple_process_detector.h"
#include "naming/process_attribution_presentation_service.h"
#include "naming/process_display.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace voltaro {
namespace {

constexpr std::size_t kMaximumRows = 5;

// NaN sorts as the lowest value, so the ordering stays a strict weak order.
double orderKey(double value) {
    return std::isnan(value) ? -std::numeric_limits<double>::infinity() : value;
}

ProcessDrain foldedSystemRow(const std::vector<ProcessDrain>& systemRows) {
    ProcessDrain folded;
    // The identity fields come from constants, not from the members, so they are the same
    // whichever system rows are folded.
    folded.pid = ProcessAttributionPresentationService::stableSyntheticPID(
        AppleProcessDetector::systemProcessesRowName);
    folded.name = std::string(AppleProcessDetector::systemProcessesRowName);
    folded.bundleID = std::string(AppleProcessDetector::systemProcessesBundleID);
    folded.displayName = std::string(AppleProcessDetector::systemProcessesRowName);
    folded.canonicalName = std::string(AppleProcessDetector::systemProcessesRowName);
    // The set removes repeated flags and sorts them, so the result does not depend on the order of
    // the rows.
    std::set<std::string> flags;
    for (const auto& row : systemRows) {
        // One NaN drain makes the whole sum NaN, which orderKey then treats as the lowest value.
        folded.drainW += row.drainW;
        folded.energyShare += row.energyShare;
        flags.insert(row.sourceFlags.begin(), row.sourceFlags.end());
    }
    folded.sourceFlags.assign(flags.begin(), flags.end());
    return folded;
}

} // namespace

const CachedPopoverSummary& CachedPopoverSummary::empty() {
    static const CachedPopoverSummary value{};
    return value;
}

std::vector<PopoverTopProcessState>
buildPopoverTopProcesses(const FrontendHourSummary& hourSummary, const DrainSnapshot& liveSnapshot,
                         std::span<const DrainSnapshot> presentationSnapshots,
                         const std::set<std::string>& dismissedProcessRowIDs,
                         const std::set<std::string>& terminatingProcessRowIDs,
                         StringMap<ProcessDrain>* representativesByID,
                         const UserNameLookup& userName) {
    namespace service = ProcessAttributionPresentationService;
    // Without presentation snapshots the live one serves as a window of one. The span points at
    // the caller's object, which outlives this call, so nothing is copied.
    const auto namingWindow = presentationSnapshots.empty()
                                  ? std::span<const DrainSnapshot>(&liveSnapshot, 1)
                                  : presentationSnapshots;
    auto grouping = service::groupVisibleProcessesOverWindow(liveSnapshot, namingWindow,
                                                             hourSummary.processWhByRowIdentity);

    std::vector<ProcessDrain> kept;
    std::vector<ProcessDrain> systemRows;
    for (auto& row : grouping.processes) {
        (isAppleSystemProcess(row) ? systemRows : kept).push_back(std::move(row));
    }

    if (!systemRows.empty()) {
        double energyWh = 0.0;
        std::vector<ProcessDrain> members;
        for (const auto& row : systemRows) {
            const std::string id = row.id();
            // The entry is removed as it is read, so its energy moves to the folded row and is
            // added once even if two rows share an id. Members of 0.2 Wh and 0.3 Wh leave a single
            // entry of 0.5 Wh.
            if (auto it = grouping.processWhByID.find(id); it != grouping.processWhByID.end()) {
                energyWh += it->second;
                grouping.processWhByID.erase(it);
            }
            if (auto it = grouping.subprocessesByID.find(id);
                it != grouping.subprocessesByID.end()) {
                // The subprocesses go in ahead of their own row, which makes one flat list of
                // members with no nesting.
                members.insert(members.end(), std::make_move_iterator(it->second.begin()),
                               std::make_move_iterator(it->second.end()));
                grouping.subprocessesByID.erase(it);
            }
            // Copied, not moved, because foldedSystemRow still reads systemRows after the loop.
            members.push_back(row);
        }
        ProcessDrain folded = foldedSystemRow(systemRows);
        const std::string foldedID = folded.id();
        grouping.processWhByID[foldedID] = energyWh;
        grouping.subprocessesByID[foldedID] = std::move(members);
        // Added last, so the folded row stays behind rows it ties with in the stable sorts below.
        kept.push_back(std::move(folded));
    }

    // Each row is told apart from every row of its name, shown or not: a row of the same name
    // left off the list would otherwise read like the one shown.
    auto distinctions = rowDistinctions(kept, grouping.representativeByID, userName);

    std::vector<PopoverTopProcessState> rows;
    rows.reserve(kept.size());
    for (auto& row : kept) {
        // Taken before the row is moved into the state below; the lookups in between rely on it.
        std::string id = row.id();
        // Dismissed rows go before the cut, so others move up: 7 rows with 2 dismissed still fill
        // all five places.
        if (dismissedProcessRowIDs.count(id) != 0) {
            continue;
        }
        PopoverTopProcessState state;
        if (auto it = grouping.subprocessesByID.find(id); it != grouping.subprocessesByID.end()) {
            state.subprocesses = std::move(it->second);
        }
        if (auto it = grouping.processWhByID.find(id); it != grouping.processWhByID.end()) {
            state.hourlyEnergyWh = it->second;
        }
        state.isTerminating = terminatingProcessRowIDs.count(id) != 0;
        state.process = std::move(row);
        rows.push_back(std::move(state));
    }

    if (processPowerMeasured(liveSnapshot)) {
        // Equal drains fall back to the hour's energy, then to the existing order. Drains of 3.0,
        // 1.2 and 1.2 W with 0.1, 0.2 and 0.4 Wh come out as first, third, second.
        std::stable_sort(rows.begin(), rows.end(),
                         [](const PopoverTopProcessState& a, const PopoverTopProcessState& b) {
                             const double drainA = orderKey(a.process.drainW);
                             const double drainB = orderKey(b.process.drainW);
                             // The comparison is exact on purpose: a tolerance would let a equal b
                             // and b equal c but not a equal c, which the sort does not allow.
                             if (drainA != drainB) {
                                 return drainA > drainB;
                             }
                             return orderKey(a.hourlyEnergyWh) > orderKey(b.hourlyEnergyWh);
                         });
    } else {
        // No process's power is measured: the busiest processors' users come first.
        std::vector<std::pair<double, std::size_t>> shares;
        shares.reserve(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // Each share is computed once here instead of in every comparison, and the sort then
            // moves small pairs, not whole rows.
            shares.emplace_back(orderKey(processorShare(rows[i].process, rows[i].subprocesses)), i);
        }
        // Only the shares are compared, so ties keep their order: 0.1, 0.4 and 0.4 give the
        // indices 1, 2, 0.
        std::stable_sort(shares.begin(), shares.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        std::vector<PopoverTopProcessState> ordered;
        ordered.reserve(rows.size());
        for (const auto& [share, index] : shares) {
            // Each index occurs once, so no row is read again after it has been moved from.
            ordered.push_back(std::move(rows[index]));
        }
        rows = std::move(ordered);
    }
    if (rows.size() > kMaximumRows) {
        rows.resize(kMaximumRows);
    }
    for (auto& row : rows) {
        if (auto it = distinctions.find(row.id()); it != distinctions.end()) {
            row.distinction = std::move(it->second);
        }
    }
    // Null means the caller does not want the representatives. Otherwise the map is emptied first,
    // so it ends up with entries for the shown rows only; a row the grouping has no representative
    // for gets none.
    if (representativesByID != nullptr) {
        representativesByID->clear();
        for (const auto& row : rows) {
            const std::string id = row.process.id();
            if (auto it = grouping.representativeByID.find(id);
                it != grouping.representativeByID.end()) {
                representativesByID->emplace(id, it->second);
            }
        }
    }
    return rows;
}

} // namespace voltaro
