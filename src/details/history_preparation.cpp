// The engine's first stage: raw snapshots become a prepared history, from scratch or by
// extending the cached one.

#include <algorithm>
#include <utility>

#include "details/chart_math.h"
#include "details/graph_build_engine.h"
#include "details/interval_accumulation_steps.h"
#include "details/snapshot_window.h"
#include "naming/name_text.h"
#include "naming/process_display.h"

namespace voltaro::GraphBuildEngine {
namespace {

namespace pas = ProcessAttributionPresentationService;

// Turns raw drain snapshots into the window that later stages read: near-duplicates are folded,
// the window start is measured back from the newest snapshot, names go into a presentation
// context, and each snapshot in the window gets its watt figures. With application watts wanted
// and a cache at hand, normalizeAndPrepareSnapshots first tries to extend the cached history and
// builds from scratch when that returns null. The extension takes the history out of the cache and
// rewrites it, so its early exits must stay ahead of that step.
std::int64_t windowStartIndexOf(std::span<const DrainSnapshot> history,
                                const DrainSnapshot& fallbackSnapshot, double periodSeconds) {
    const Date windowStart =
        chartAnchorTimestamp(history, fallbackSnapshot).addingSeconds(-periodSeconds);
    return static_cast<std::int64_t>(snapshot_window::windowStartIndex(
        history, windowStart, [](const DrainSnapshot& s) { return s.timestamp; }));
}

// The returned pointer refers into the map and lasts only as long as that entry; null means the
// pid and name have no entry.
const std::string* lookup(const ProcessIdentityMap<std::string>& map, const ProcessDrain& process) {
    const auto it = map.find(ProcessIdentityView{process.pid, process.name});
    return it == map.end() ? nullptr : &it->second;
}

// The first source that knows the process wins: canonical name, alias, display name, then the name
// derived from the row itself. The result is the key under which watts are summed, so processes
// that share a name share an entry, and a change in this order regroups the application chart.
std::string applicationName(const ProcessDrain& process,
                            const ProcessPresentationContext& context) {
    if (const auto* name = lookup(context.canonicalNameByIdentity, process)) {
        return *name;
    }
    // With no aliases the leaf is neither extracted nor lowercased, work that would otherwise be
    // repeated for each process of each snapshot.
    if (!context.aliasByExecutableLeaf.empty()) {
        const auto alias =
            context.aliasByExecutableLeaf.find(nametext::lowercased(pas::executableLeaf(process)));
        if (alias != context.aliasByExecutableLeaf.end()) {
            return alias->second;
        }
    }
    if (const auto* name = lookup(context.displayNameByIdentity, process)) {
        return *name;
    }
    return processDisplayName(process);
}

} // namespace

// The last element counts as the newest, so the span must be in time order. The window hangs on
// recorded data and not on the current clock.
Date chartAnchorTimestamp(std::span<const DrainSnapshot> snapshots,
                          const DrainSnapshot& fallbackSnapshot) {
    return snapshots.empty() ? fallbackSnapshot.timestamp : snapshots.back().timestamp;
}

// Walks the rows once. `latestHiddenByIdentity` is carried from call to call and overwritten, so
// snapshots must be passed in time order for it to end with the most recent rows. The presentation
// context is read only when application watts are wanted.
PreparedSnapshot
prepareSnapshot(const DrainSnapshot& snapshot,
                const ProcessPresentationContext& presentationContext, bool prepareAppWatts,
                std::unordered_map<HiddenIdentity, HiddenDrain>& latestHiddenByIdentity) {
    PreparedSnapshot prepared;
    prepared.snapshot = snapshot;
    prepared.processWattsByIdentity.reserve(snapshot.processes.size());
    if (prepareAppWatts) {
        prepared.appWattsByName.reserve(snapshot.processes.size());
    }
    for (const auto& process : snapshot.processes) {
        const double watts = chart_math::nonNegative(process.drainW);
        // Two rows with one identity leave the later figure here, while the sums below count both:
        // rows of 2 W and 3 W give 3 W in this map but 5 W in processW.
        prepared.processWattsByIdentity.insert_or_assign(ProcessIdentity{process.pid, process.name},
                                                         watts);
        if (isTrackerProcess(process)) {
            prepared.trackerW += watts;
        }
        if (prepareAppWatts) {
            prepared.appWattsByName[applicationName(process, presentationContext)] += watts;
        }
        prepared.processW += watts;
        // One blank name turns the flag off for good; a snapshot without processes keeps it true.
        prepared.hasStoredCanonicalNames = prepared.hasStoredCanonicalNames &&
                                           snapshot_window::isNonBlankName(process.canonicalName);
    }
    prepared.hiddenWattsByIdentity.reserve(snapshot.hidden.size());
    for (const auto& hidden : snapshot.hidden) {
        HiddenIdentity identity{hidden.kind, hidden.identifier};
        // This insertion copies the identity and must come before the one below, which moves it
        // away.
        prepared.hiddenWattsByIdentity.insert_or_assign(identity,
                                                        chart_math::nonNegative(hidden.drainW));
        latestHiddenByIdentity.insert_or_assign(std::move(identity), hidden);
    }
    // Without a power context both fields stay empty, which is different from "not on battery":
    // the interval sums then ask the neighbouring snapshot.
    if (snapshot.powerContext) {
        prepared.onBatteryPower = snapshot.powerContext->onBatteryPower;
        prepared.batteryLevelPercent = snapshot.powerContext->batteryLevelPercent;
    }
    return prepared;
}

// Gives a stopped build a valid history of one snapshot, so that readers still find a window and a
// selected snapshot. It carries no watt figures, and one snapshot forms no interval, so its energy
// is 0.
PreparedHistory cancelledPreparedHistory(const GraphBuildRequestView& request) {
    const DrainSnapshot& fallback = request.fallbackSnapshot;
    PreparedHistory history;
    history.fullSource = {fallback};
    history.effectiveStartIndex = 0;
    PreparedSnapshot prepared;
    prepared.snapshot = fallback;
    if (fallback.powerContext) {
        prepared.onBatteryPower = fallback.powerContext->onBatteryPower;
        prepared.batteryLevelPercent = fallback.powerContext->batteryLevelPercent;
    }
    history.snapshots = {std::move(prepared)};
    history.selectedSnapshot = fallback;
    return history;
}

// The result may be shared with the cache. A caller that still holds it at the next extension
// makes that extension work on a copy.
std::shared_ptr<const PreparedHistory>
normalizeAndPrepareSnapshots(const GraphBuildRequestView& request, bool prepareAppWatts,
                             GraphBuildCacheState* cacheState, std::stop_token stopToken) {
    const auto cancelled = [&request] {
        return std::make_shared<const PreparedHistory>(cancelledPreparedHistory(request));
    };
    if (stopToken.stop_requested()) {
        return cancelled();
    }
    // Only preparations with application watts use the cache, on reading and on writing, so a
    // cached history cannot turn up without them.
    if (prepareAppWatts && cacheState != nullptr) {
        if (auto history = incrementalPreparedHistoryIfPossible(request, *cacheState, stopToken)) {
            return history;
        }
    }

    auto history = std::make_shared<PreparedHistory>();
    history->fullSource = normalizedHistory(request.sourceRaw, stopToken);
    history->effectiveStartIndex =
        windowStartIndexOf(history->fullSource, request.fallbackSnapshot, request.period.seconds);
    // The newest snapshot; without any, the fallback, which is then the whole effective source.
    history->selectedSnapshot =
        history->fullSource.empty() ? request.fallbackSnapshot : history->fullSource.back();
    // This span borrows from the history, so fullSource and selectedSnapshot must be set before it
    // and stay unchanged while it is in use.
    const auto effective = history->effectiveSource();
    // The context has to exist before the loop, because prepareSnapshot resolves application names
    // through it.
    history->presentationContext = pas::makePresentationContext(effective, stopToken);
    history->snapshots.reserve(effective.size());
    for (const auto& snapshot : effective) {
        // A stop drops the half-built history and returns before the cache is written.
        if (stopToken.stop_requested()) {
            return cancelled();
        }
        history->snapshots.push_back(prepareSnapshot(snapshot, history->presentationContext,
                                                     prepareAppWatts,
                                                     history->latestHiddenByIdentity));
    }

    if (prepareAppWatts && cacheState != nullptr) {
        // The cached sums are keyed by two counts only, which another history can share: a history
        // prepared from scratch never inherits them.
        cacheState->accumulation.reset();
        updateCacheState(cacheState, request, history, stopToken);
    }
    return history;
}

// Null asks the caller for a full build. Otherwise the result is the cached history as it stands
// or that history extended by the new raw rows. The raw input must have grown only at its end:
// with 100 cached rows and 103 now, rows 0 and 99 must carry the remembered timestamps, and only
// rows 100 to 102 are folded in.
std::shared_ptr<const PreparedHistory>
incrementalPreparedHistoryIfPossible(const GraphBuildRequestView& request,
                                     GraphBuildCacheState& cacheState, std::stop_token stopToken) {
    const auto raw = request.sourceRaw;
    const std::int64_t cachedRawCount = cacheState.rawSourceCount;
    // The order of the tests matters: the count and size tests come first, so that front() and the
    // indexed read below have an element to read.
    if (!cacheState.preparedHistory || !cacheState.period ||
        !(*cacheState.period == request.period) || cachedRawCount < 1 ||
        raw.size() < static_cast<std::size_t>(cachedRawCount) ||
        raw.front().timestamp.unixSeconds() != cacheState.rawEarliestTimestamp ||
        raw[static_cast<std::size_t>(cachedRawCount - 1)].timestamp.unixSeconds() !=
            cacheState.rawLatestTimestamp) {
        return nullptr;
    }
    if (raw.size() == static_cast<std::size_t>(cachedRawCount)) {
        return cacheState.preparedHistory;
    }

    const PreparedHistory& cached = *cacheState.preparedHistory;
    const auto cachedCount = static_cast<std::int64_t>(cached.fullSource.size());
    const std::int64_t cachedStart = cached.effectiveStartIndex;

    // Fold the new snapshots into a tail that starts with the cached newest one, so that the
    // cached history stays untouched until the extension is known to be usable.
    std::vector<DrainSnapshot> tail;
    const bool tailHasBase = cachedCount > 0;
    if (tailHasBase) {
        tail.push_back(cached.fullSource.back());
    }
    bool changed = false;
    for (const auto& snapshot : raw.subspan(static_cast<std::size_t>(cachedRawCount))) {
        // The append stands left of the `||` so that it runs for each snapshot; with the operands
        // swapped, folding would end at the first change.
        changed = appendNormalizedSnapshot(snapshot, tail) != AppendChange::dropped || changed;
    }
    if (!changed) {
        // The history is unchanged but the raw input has grown, so the raw key still has to move
        // on; otherwise the dropped rows would be folded again on the next request.
        updateCacheState(&cacheState, request, cacheState.preparedHistory, stopToken);
        return cacheState.preparedHistory;
    }

    // The cached newest snapshot lives on as the start of the tail and must not count twice: 100
    // cached and a tail of 4 give 99 kept and 103 in all.
    const std::int64_t keptCount = cachedCount - (tailHasBase ? 1 : 0);
    const std::int64_t newCount = keptCount + static_cast<std::int64_t>(tail.size());
    // Reads the extended history by index before it exists. With 99 kept, index 98 comes from the
    // cache and index 99 is tail[0]. It must not be used once the tail has been moved into the
    // history.
    const auto at = [&](std::int64_t index) -> const DrainSnapshot& {
        return index < keptCount ? cached.fullSource[static_cast<std::size_t>(index)]
                                 : tail[static_cast<std::size_t>(index - keptCount)];
    };

    // Window start. Every snapshot before the cached start is older than the cached window
    // start, so while the window start does not move back the search begins at the cached start.
    const double seconds = request.period.seconds;
    const Date windowStart = tail.back().timestamp.addingSeconds(-seconds);
    std::int64_t searchFrom = 0;
    if (cachedCount > 0 &&
        windowStart >= cached.fullSource.back().timestamp.addingSeconds(-seconds)) {
        searchFrom = cachedStart;
    }
    // If no snapshot reaches the window start, the newest one alone forms the window, which keeps
    // it from being empty.
    std::int64_t start = newCount - 1;
    for (std::int64_t i = searchFrom; i < newCount; ++i) {
        if (at(i).timestamp >= windowStart) {
            start = i;
            break;
        }
    }
    // Snapshots before the cached start were not prepared, so a window that reaches further back
    // needs a full build.
    if (start < cachedStart) {
        return nullptr;
    }
    if (stopToken.stop_requested()) {
        // The caller discards this rebuild; leave the cache as it was.
        return cacheState.preparedHistory;
    }

    // The cached newest snapshot may have been replaced by folding, so it is prepared again. With
    // 100 cached snapshots and a start of 20 the rebuild begins at 99; with a start of 101 it
    // begins at 101.
    const std::int64_t rebuildStart = std::max(cachedCount - 1, start);

    // Intervals that leave the window or are counted anew come out of the cached sums while the
    // cached history still holds them.
    std::optional<MutableIntervalAccumulation> carried;
    if (cacheState.accumulation && cacheState.accumulationFullSourceCount == cachedCount &&
        cacheState.accumulationEffectiveStartIndex == cachedStart) {
        carried.emplace(std::move(*cacheState.accumulation));
        accumulation_steps::takeOutDepartedIntervals(cached, start, rebuildStart, *carried);
    }
    // The sums have been moved from or belong to other bounds, so they must not stay where a
    // matching count could bring them back.
    cacheState.accumulation.reset();

    // From here on the cache is rewritten as a whole, whatever the stop token says: the history
    // is extended in place.
    std::shared_ptr<PreparedHistory> history = std::move(cacheState.preparedHistory);
    // The cache's own pointer was moved out, so a count above 1 means that someone else still
    // reads this history and it must not change under them.
    if (history.use_count() > 1) {
        history = std::make_shared<PreparedHistory>(*history);
    }
    auto& full = history->fullSource;
    // The first element of the tail is the folded form of this snapshot, so keeping both would
    // double it.
    if (tailHasBase) {
        full.pop_back();
    }
    for (auto& snapshot : tail) {
        full.push_back(std::move(snapshot));
    }
    // Taken only after the last push_back, since growth can move the elements and leave an earlier
    // span dangling.
    const auto fromRebuildStart =
        std::span<const DrainSnapshot>(full).subspan(static_cast<std::size_t>(rebuildStart));
    history->presentationContext = pas::appendingPresentationContext(
        std::move(history->presentationContext), fromRebuildStart);

    auto& prepared = history->snapshots;
    // A jump far ahead can move the window start past every cached prepared snapshot.
    const auto departed = std::min(static_cast<std::size_t>(start - cachedStart), prepared.size());
    // First the front goes, then the rows to be prepared again. With a cached start of 10, a new
    // start of 12 and a rebuild from 99, 90 prepared snapshots become 88, then 87, and the loop
    // below appends from 99 on.
    prepared.erase(prepared.begin(), prepared.begin() + static_cast<std::ptrdiff_t>(departed));
    const auto kept = std::min(static_cast<std::size_t>(rebuildStart - start), prepared.size());
    prepared.erase(prepared.begin() + static_cast<std::ptrdiff_t>(kept), prepared.end());
    for (const auto& snapshot : fromRebuildStart) {
        prepared.push_back(prepareSnapshot(snapshot, history->presentationContext, true,
                                           history->latestHiddenByIdentity));
    }
    // Must be set before the intervals are added, because applyInterval turns full indices into
    // window positions through it.
    history->effectiveStartIndex = start;
    history->selectedSnapshot = full.back();

    // Without carried sums the cached accumulation stays empty, and the next accumulateIntervals
    // makes a full pass.
    if (carried) {
        accumulation_steps::addEnteredIntervals(*history, rebuildStart, *carried);
        cacheState.accumulation = accumulation_steps::finish(std::move(*carried), *history);
        cacheState.accumulationFullSourceCount = newCount;
        cacheState.accumulationEffectiveStartIndex = start;
    }
    // The empty stop token cannot report a stop. The history was taken out of the cache, so this
    // update must not be cut short by the caller's token.
    updateCacheState(&cacheState, request, history, {});
    return history;
}

} // namespace voltaro::GraphBuildEngine
