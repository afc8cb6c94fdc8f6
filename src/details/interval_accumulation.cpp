// Interval energy of the engine's window: the full pass, the cached pass and the incremental
// update that follows a moving window.

#include <cmath>
#include <utility>

#include "details/chart_math.h"
#include "details/graph_build_engine.h"
#include "details/interval_accumulation_steps.h"

namespace voltaro {

// Integrates watts into watt-hours, taking for each pair of neighbouring snapshots the mean of
// both ends times the hours between them. accumulateIntervals makes the full pass, or returns the
// cached sums when history length and window start match. When the window moves, the old history's
// departed intervals are applied with multiplier -1 and the new history's with +1, both through
// applyInterval, so what goes out matches what once came in. The working copy takes over the maps
// of its source and hands them on when finished.
MutableIntervalAccumulation::MutableIntervalAccumulation(IntervalAccumulation accumulation)
    : totalWh(accumulation.totalWh), batteryWh(accumulation.batteryWh),
      trackerWh(accumulation.trackerWh), sampleHours(accumulation.sampleHours),
      processWh(accumulation.processWh), screenWh(accumulation.screenWh), usbWh(accumulation.usbWh),
      unattributedWh(accumulation.unattributedWh),
      processWhByIdentity(std::move(accumulation.processWhByIdentity)),
      hiddenWhByIdentity(std::move(accumulation.hiddenWhByIdentity)),
      appWhByName(std::move(accumulation.appWhByName)) {}

// Moves the maps out, so the working copy is spent afterwards. The initialiser follows the field
// order of IntervalAccumulation; two doubles in the wrong order would still compile. Tracked hours
// come from outside because they depend on the ends of the window and not on summed intervals.
IntervalAccumulation MutableIntervalAccumulation::finished(double trackedHours) && {
    return IntervalAccumulation{totalWh,
                                batteryWh,
                                trackerWh,
                                trackedHours,
                                sampleHours,
                                processWh,
                                screenWh,
                                usbWh,
                                unattributedWh,
                                std::move(processWhByIdentity),
                                std::move(hiddenWhByIdentity),
                                std::move(appWhByName)};
}

namespace GraphBuildEngine {
namespace {

// Sums that add and take back the same intervals end near 0 rather than at 0; far below anything
// a chart or table can show.
constexpr double kResidueWh = 1e-9;

// A key found in only one of the two snapshots counts as 0 W in the other. Over 0.01 h, 6 W
// followed by 10 W adds 0.08 Wh, and 10 W on one side only adds 0.05 Wh. Negative hours are
// allowed and take energy back out.
template <typename Map>
void accumulateAverage(const Map& previous, const Map& current, double intervalHours, Map& into) {
    if (intervalHours == 0.0) {
        return;
    }
    const double half = intervalHours * 0.5;
    for (const auto& [key, watts] : current) {
        const auto before = previous.find(key);
        const double energy = half * (watts + (before == previous.end() ? 0.0 : before->second));
        // Skipping zero keeps operator[] from creating entries for keys that drew nothing.
        if (energy != 0.0) {
            into[key] += energy;
        }
    }
    for (const auto& [key, watts] : previous) {
        // Keys present in both snapshots were counted in the loop above.
        if (current.find(key) != current.end()) {
            continue;
        }
        const double energy = half * watts;
        if (energy != 0.0) {
            into[key] += energy;
        }
    }
}

// The absolute value matters because taking intervals out can leave a tiny negative remainder as
// well as a positive one.
template <typename Map> void dropResidue(Map& map) {
    std::erase_if(map, [](const auto& entry) { return std::abs(entry.second) <= kResidueWh; });
}

// Only the two ends count, so a gap in recording is included in full, unlike in sampleHours: two
// snapshots ten minutes apart give a sixth of an hour here but at most a minute there.
double trackedHoursOf(std::span<const PreparedSnapshot> snapshots) {
    if (snapshots.size() < 2) {
        return 0.0;
    }
    return chart_math::nonNegative(
        snapshots.back().snapshot.timestamp.secondsSince(snapshots.front().snapshot.timestamp) /
        3600.0);
}

// The mean is clamped and not each end: -2 and 6 give 2, while -6 and 2 give 0.
double meanOfEnds(double a, double b) {
    return chart_math::nonNegative((a + b) / 2.0);
}

} // namespace

// The three overloads forward to one template, so processes, hidden workloads and applications
// follow the same rule.
void accumulateAverageEnergy(const ProcessIdentityMap<double>& previous,
                             const ProcessIdentityMap<double>& current, double intervalHours,
                             ProcessIdentityMap<double>& into) {
    accumulateAverage(previous, current, intervalHours, into);
}

void accumulateAverageEnergy(const HiddenIdentityMap& previous, const HiddenIdentityMap& current,
                             double intervalHours, HiddenIdentityMap& into) {
    accumulateAverage(previous, current, intervalHours, into);
}

void accumulateAverageEnergy(const StringMap<double>& previous, const StringMap<double>& current,
                             double intervalHours, StringMap<double>& into) {
    accumulateAverage(previous, current, intervalHours, into);
}

// Adds one interval with multiplier 1 or takes it out with -1. Taking out cancels an earlier
// addition only if both snapshots still hold the figures used then.
void applyInterval(const PreparedSnapshot& previous, const PreparedSnapshot& current,
                   double multiplier, MutableIntervalAccumulation& into) {
    const double seconds = current.snapshot.timestamp.secondsSince(previous.snapshot.timestamp);
    // Written as a negation so that a NaN length is rejected along with zero and negative ones.
    if (!(seconds > 0.0)) {
        return;
    }
    // The sign enters through the hours and so reaches each sum below. The length is capped first,
    // so a ten-minute gap counts as no more than a minute in either direction.
    const double hours = chart_math::cappedIntervalHours(seconds) * multiplier;
    into.sampleHours += hours;
    const double totalWh =
        hours * meanOfEnds(previous.snapshot.totalDischargeW, current.snapshot.totalDischargeW);
    into.totalWh += totalWh;
    // The later snapshot decides for the whole interval; the earlier one is asked only when the
    // later does not know, and if neither knows the energy is not counted as battery.
    const bool onBattery =
        current.onBatteryPower ? *current.onBatteryPower : previous.onBatteryPower.value_or(false);
    if (onBattery) {
        into.batteryWh += totalWh;
    }
    into.trackerWh += hours * meanOfEnds(previous.trackerW, current.trackerW);
    into.processWh += hours * meanOfEnds(previous.processW, current.processW);
    into.screenWh += hours * meanOfEnds(previous.snapshot.components.screenW,
                                        current.snapshot.components.screenW);
    into.usbWh +=
        hours * meanOfEnds(previous.snapshot.components.usbW, current.snapshot.components.usbW);
    into.unattributedWh +=
        hours * meanOfEnds(previous.snapshot.unattributedW, current.snapshot.unattributedW);
    // The watts in these maps were clamped during preparation, so the plain average needs no
    // further clamp.
    accumulateAverage(previous.processWattsByIdentity, current.processWattsByIdentity, hours,
                      into.processWhByIdentity);
    accumulateAverage(previous.hiddenWattsByIdentity, current.hiddenWattsByIdentity, hours,
                      into.hiddenWhByIdentity);
    accumulateAverage(previous.appWattsByName, current.appWattsByName, hours, into.appWhByName);
}

// Interval g runs from snapshot g - 1 to g, counted in fullSource. With a window start of 20,
// interval 21 joins prepared snapshots 0 and 1. Interval 20 is ignored because its left end lies
// outside the window.
void applyInterval(const PreparedHistory& history, std::int64_t intervalIndex, double multiplier,
                   MutableIntervalAccumulation& into) {
    const std::int64_t position = intervalIndex - history.effectiveStartIndex;
    if (position < 1 || position >= static_cast<std::int64_t>(history.snapshots.size())) {
        return;
    }
    const auto k = static_cast<std::size_t>(position);
    applyInterval(history.snapshots[k - 1], history.snapshots[k], multiplier, into);
}

// A stop returns the sums reached so far, yet with the tracked hours of the whole span, so callers
// must check the token before they keep the result.
IntervalAccumulation accumulateIntervals(std::span<const PreparedSnapshot> snapshots,
                                         std::stop_token stopToken) {
    if (snapshots.size() < 2) {
        return {};
    }
    MutableIntervalAccumulation accumulation;
    if (!stopToken.stop_requested()) {
        for (std::size_t i = 1; i < snapshots.size(); ++i) {
            applyInterval(snapshots[i - 1], snapshots[i], 1.0, accumulation);
            // After the last interval the sums are complete, so a stop no longer matters there.
            if (i + 1 < snapshots.size() && stopToken.stop_requested()) {
                break;
            }
        }
    }
    return std::move(accumulation).finished(trackedHoursOf(snapshots));
}

IntervalAccumulation accumulateIntervals(const PreparedHistory& history,
                                         GraphBuildCacheState* cacheState,
                                         std::stop_token stopToken) {
    const auto fullCount = static_cast<std::int64_t>(history.fullSource.size());
    // Only the length and the window start are compared, so whoever replaces the cached history
    // with an unrelated one must clear the sums first.
    if (cacheState != nullptr && cacheState->accumulation &&
        cacheState->accumulationFullSourceCount == fullCount &&
        cacheState->accumulationEffectiveStartIndex == history.effectiveStartIndex) {
        return *cacheState->accumulation;
    }
    IntervalAccumulation accumulation = accumulateIntervals(history.snapshots, stopToken);
    // Checked again after the pass, since a partial sum in the cache would be returned as complete
    // later on.
    if (cacheState != nullptr && !stopToken.stop_requested()) {
        cacheState->accumulation = accumulation;
        cacheState->accumulationFullSourceCount = fullCount;
        cacheState->accumulationEffectiveStartIndex = history.effectiveStartIndex;
    }
    return accumulation;
}

namespace accumulation_steps {

// Needs the previous history with its prepared snapshots intact, so it must run before an
// extension in place.
void takeOutDepartedIntervals(const PreparedHistory& previous, std::int64_t newStartIndex,
                              std::int64_t rebuildStartIndex, MutableIntervalAccumulation& into) {
    const std::int64_t oldStart = previous.effectiveStartIndex;
    const auto oldCount = static_cast<std::int64_t>(previous.fullSource.size());
    if (oldStart < newStartIndex && oldCount >= 2 && oldCount - 1 > oldStart) {
        // An interval leaves once its left end lies before the new start: moving from 10 to 12
        // takes out intervals 11 and 12. The cap at the old last index covers a window that jumps
        // past the whole old history.
        const std::int64_t last = std::min(oldCount - 1, newStartIndex);
        for (std::int64_t g = oldStart + 1; g <= last; ++g) {
            applyInterval(previous, g, -1.0, into);
        }
    }
    // The interval into the rebuilt snapshot comes out once, and only if the loop above has not
    // taken it. With 100 old snapshots and a rebuild from 99, a new start of 12 takes out interval
    // 99 here, while a new start of 99 already did so in the loop.
    if (oldCount >= 2 && std::max(oldStart, newStartIndex) < rebuildStartIndex &&
        rebuildStartIndex < oldCount) {
        applyInterval(previous, rebuildStartIndex, -1.0, into);
    }
}

// Expects the history to have its new start index and its newly prepared snapshots in place.
void addEnteredIntervals(const PreparedHistory& history, std::int64_t rebuildStartIndex,
                         MutableIntervalAccumulation& into) {
    const auto newCount = static_cast<std::int64_t>(history.fullSource.size());
    if (newCount < 2) {
        return;
    }
    // With a start of 12, a rebuild from 99 and 103 snapshots, intervals 99 to 102 are added. If
    // the rebuild begins at the start itself, counting begins one later, because the first
    // snapshot of the window has no predecessor there.
    for (std::int64_t g = std::max(history.effectiveStartIndex + 1, rebuildStartIndex);
         g < newCount; ++g) {
        applyInterval(history, g, 1.0, into);
    }
}

// Only the per-key maps are cleared of residue; the plain totals keep their rounding.
IntervalAccumulation finish(MutableIntervalAccumulation&& accumulation,
                            const PreparedHistory& history) {
    dropResidue(accumulation.processWhByIdentity);
    dropResidue(accumulation.hiddenWhByIdentity);
    dropResidue(accumulation.appWhByName);
    return std::move(accumulation).finished(trackedHoursOf(history.snapshots));
}

} // namespace accumulation_steps

// Carries the sums over while both histories exist side by side. It does nothing unless the cached
// bounds are those of the previous history.
void updateAccumulationCacheIfPossible(
    GraphBuildCacheState* cacheState, const PreparedHistory& previousPreparedHistory,
    const std::optional<IntervalAccumulation>& previousAccumulation,
    const PreparedHistory& preparedHistory, std::int64_t rebuildStartIndex,
    std::stop_token stopToken) {
    if (cacheState == nullptr || !previousAccumulation ||
        cacheState->accumulationFullSourceCount !=
            static_cast<std::int64_t>(previousPreparedHistory.fullSource.size()) ||
        cacheState->accumulationEffectiveStartIndex !=
            previousPreparedHistory.effectiveStartIndex) {
        return;
    }
    // Works on a copy, so a stop below can leave the cache untouched.
    MutableIntervalAccumulation accumulation(*previousAccumulation);
    accumulation_steps::takeOutDepartedIntervals(previousPreparedHistory,
                                                 preparedHistory.effectiveStartIndex,
                                                 rebuildStartIndex, accumulation);
    accumulation_steps::addEnteredIntervals(preparedHistory, rebuildStartIndex, accumulation);
    IntervalAccumulation result =
        accumulation_steps::finish(std::move(accumulation), preparedHistory);
    if (stopToken.stop_requested()) {
        return;
    }
    // Sums and bounds are replaced together, since a reader accepts the sums by these two numbers
    // alone.
    cacheState->accumulation = std::move(result);
    cacheState->accumulationFullSourceCount =
        static_cast<std::int64_t>(preparedHistory.fullSource.size());
    cacheState->accumulationEffectiveStartIndex = preparedHistory.effectiveStartIndex;
}

} // namespace GraphBuildEngine
} // namespace voltaro
