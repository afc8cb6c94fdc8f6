#include "sampling/frontend_aggregation_store.h"

#include "core/text.h"
#include "naming/name_text.h"
#include "naming/process_attribution_presentation_service.h"
#include "naming/process_display.h"
#include "sampling/sampling_math.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace voltaro {
namespace {

constexpr double kMaxIntervalSeconds = 60.0;
constexpr double kRunningTotalFloorWh = 1e-6;
constexpr std::array<RangeKey, 4> kAllKeys{RangeKey::hour1, RangeKey::hour8, RangeKey::day1,
                                           RangeKey::day7};

struct RangeShape {
    double periodSeconds;
    std::int64_t bucketCount;
};

RangeShape shapeOf(RangeKey key) {
    switch (key) {
    case RangeKey::hour1:
        return {3600.0, 120};
    case RangeKey::hour8:
        return {28800.0, 90};
    case RangeKey::day1:
        return {86400.0, 60};
    case RangeKey::day7:
        return {604800.0, 40};
    }
    return {3600.0, 120};
}

// floor(unixSeconds / width) when it is a whole number a 64-bit integer holds; dates that are
// not finite, or absurdly far away, have no bucket.
std::optional<std::int64_t> bucketNumber(double unixSeconds, double width) {
    const double q = std::floor(unixSeconds / width);
    if (!(q >= -9.0e18 && q <= 9.0e18)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(q);
}

// A strict weak order on times that puts NaN last instead of breaking the sort.
bool earlier(Date a, Date b) {
    const bool aNaN = std::isnan(a.secondsSinceReferenceDate);
    const bool bNaN = std::isnan(b.secondsSinceReferenceDate);
    if (aNaN || bNaN) {
        return !aNaN && bNaN;
    }
    return a.secondsSinceReferenceDate < b.secondsSinceReferenceDate;
}

double averageOf(double a, double b) {
    return nonNegative((a + b) * 0.5);
}

ProcessDrain representativeRow(const ProcessDrain& base, const std::string& name, double drainW) {
    ProcessDrain row;
    row.pid = base.pid;
    row.parentPID = base.parentPID;
    row.name = base.name;
    row.bundleID = base.bundleID;
    row.displayName = name;
    row.canonicalName = name;
    row.processGroupKey = base.processGroupKey ? base.processGroupKey : text::lowercased(name);
    row.drainW = drainW;
    row.energyShare = base.energyShare;
    row.rawCPUPercent = base.rawCPUPercent;
    row.cpuCapacityFraction = base.cpuCapacityFraction;
    row.sourceFlags = base.sourceFlags;
    return row;
}

// The segment's figures other than the rows': each the mean of the two ends; the battery state
// the later end's where it has one.
template <typename End>
void averageHeader(AveragedSegment& segment, const End& previous, const End& current) {
    const auto& pc = previous.components;
    const auto& cc = current.components;
    segment.totalDischargeW = averageOf(previous.totalDischargeW, current.totalDischargeW);
    segment.components = ComponentDrain{averageOf(pc.screenW, cc.screenW),
                                        averageOf(pc.usbW, cc.usbW),
                                        averageOf(pc.cpuW, cc.cpuW),
                                        averageOf(pc.gpuW, cc.gpuW),
                                        averageOf(pc.aneW, cc.aneW),
                                        0.0,
                                        0.0,
                                        averageOf(pc.ramW, cc.ramW),
                                        averageOf(pc.pciW, cc.pciW),
                                        std::nullopt};
    segment.unattributedW = averageOf(previous.unattributedW, current.unattributedW);

    if (current.powerContext) {
        segment.onBatteryPower = current.powerContext->onBatteryPower;
    } else if (previous.powerContext) {
        segment.onBatteryPower = previous.powerContext->onBatteryPower;
    }
    if (current.powerContext && current.powerContext->batteryLevelPercent) {
        segment.batteryLevelPercent = current.powerContext->batteryLevelPercent;
    } else if (previous.powerContext && previous.powerContext->batteryLevelPercent) {
        segment.batteryLevelPercent = previous.powerContext->batteryLevelPercent;
    }
}

} // namespace

const FrontendHourSummary& FrontendHourSummary::empty() {
    static const FrontendHourSummary summary{};
    return summary;
}

std::optional<RangeKey> rangeKeyForPeriod(const GraphPeriodSpec& period) {
    const double whole = std::trunc(period.seconds);
    for (const auto key : kAllKeys) {
        if (whole == shapeOf(key).periodSeconds) {
            return key;
        }
    }
    return std::nullopt;
}

// --- Ranges ---------------------------------------------------------------------------------

FrontendAggregationStore::RangeState::RangeState(RangeKey key)
    : key_(key),
      bucketWidth_(shapeOf(key).periodSeconds / static_cast<double>(shapeOf(key).bucketCount)),
      buckets_(static_cast<std::size_t>(shapeOf(key).bucketCount)) {
    rollingProcessWhByRowIdentity_.reserve(64);
}

double FrontendAggregationStore::RangeState::periodSeconds() const {
    return shapeOf(key_).periodSeconds;
}

std::size_t FrontendAggregationStore::RangeState::index(std::int64_t number) const {
    const auto n = static_cast<std::int64_t>(buckets_.size());
    auto slot = number % n;
    if (slot < 0) {
        slot += n;
    }
    return static_cast<std::size_t>(slot);
}

void FrontendAggregationStore::RangeState::rollBucketIfNeeded(std::size_t slot, Date bucketStart) {
    auto& bucket = buckets_[slot];
    if (bucket.bucketStart && *bucket.bucketStart == bucketStart) {
        return;
    }
    subtractRollingContribution(bucket);
    bucket = Bucket{};
    bucket.bucketStart = bucketStart;
}

void FrontendAggregationStore::RangeState::subtractRollingContribution(const Bucket& bucket) {
    rollingTotalWh_ = nonNegative(rollingTotalWh_ - bucket.totalWh);
    for (const auto& [identity, wh] : bucket.processWhByRowIdentity) {
        const auto found = rollingProcessWhByRowIdentity_.find(identity);
        const double remaining =
            (found == rollingProcessWhByRowIdentity_.end() ? 0.0 : found->second) - wh;
        if (!(remaining > kRunningTotalFloorWh)) {
            if (found != rollingProcessWhByRowIdentity_.end()) {
                rollingProcessWhByRowIdentity_.erase(found);
            }
        } else if (found != rollingProcessWhByRowIdentity_.end()) {
            found->second = remaining;
        } else {
            rollingProcessWhByRowIdentity_.emplace(identity, remaining);
        }
    }
}

template <typename OnSlice>
void FrontendAggregationStore::RangeState::integrateSlices(const AveragedSegment& segment,
                                                           Date startTime, Date endTime,
                                                           std::optional<Date> newest,
                                                           OnSlice&& onSlice) {
    const double end = endTime.unixSeconds();
    double cursor = startTime.unixSeconds();
    if (!(end > cursor) || !std::isfinite(end) || !std::isfinite(cursor)) {
        return;
    }
    const double keptFrom =
        newest ? newest->unixSeconds() - periodSeconds() : -std::numeric_limits<double>::infinity();
    const auto& c = segment.components;
    while (cursor < end) {
        const auto number = bucketNumber(cursor, bucketWidth_);
        if (!number) {
            return;
        }
        const double bucketStart = bucketWidth_ * static_cast<double>(*number);
        const double bucketEnd = bucketStart + bucketWidth_;
        const double sliceEnd = end < bucketEnd ? end : bucketEnd;
        const double dt = sliceEnd - cursor;
        if (!(dt > 0.0)) {
            return;
        }
        const auto slot = index(*number);
        if (newest) {
            const auto& held = buckets_[slot];
            const bool heldIsLater =
                held.bucketStart && held.bucketStart->unixSeconds() > bucketStart;
            if (!(bucketEnd > keptFrom) || heldIsLater) {
                cursor = sliceEnd;
                continue;
            }
        }
        rollBucketIfNeeded(slot, Date::fromUnixSeconds(bucketStart));
        auto& bucket = buckets_[slot];

        const double h = dt / 3600.0;
        // History added behind the newest data keeps the bucket's later state and rows.
        const bool latest = !bucket.dataEnd || !(sliceEnd < *bucket.dataEnd);
        bucket.accumulatedDuration += dt;
        if (!bucket.dataStart || cursor < *bucket.dataStart) {
            bucket.dataStart = cursor;
        }
        if (latest) {
            bucket.dataEnd = sliceEnd;
        }
        bucket.totalWh += h * segment.totalDischargeW;
        bucket.screenWh += h * nonNegative(c.screenW);
        bucket.usbWh += h * nonNegative(c.usbW);
        bucket.cpuWh += h * nonNegative(c.cpuW);
        bucket.gpuWh += h * nonNegative(c.gpuW);
        bucket.aneWh += h * nonNegative(c.aneW);
        bucket.ramWh += h * nonNegative(c.ramW);
        bucket.pciWh += h * nonNegative(c.pciW);
        bucket.unattributedWh += h * nonNegative(segment.unattributedW);
        if (latest) {
            bucket.batteryLevelPercent = segment.batteryLevelPercent;
            bucket.onBatteryPower = segment.onBatteryPower;
        }
        rollingTotalWh_ += h * segment.totalDischargeW;
        onSlice(slot, bucket, h, latest);
        cursor = sliceEnd;
    }
}

void FrontendAggregationStore::RangeState::integrate(const AveragedSegment& segment, Date startTime,
                                                     Date endTime, std::optional<Date> newest) {
    integrateSlices(
        segment, startTime, endTime, newest,
        [&](std::size_t, Bucket& bucket, double h, bool latest) {
            for (const auto& [identity, process] : segment.processes) {
                const double e = h * nonNegative(process.averageWatts);
                if (e > 0.0) {
                    bucket.processWhByRowIdentity[identity] += e;
                    if (latest) {
                        bucket.representativeProcessByRowIdentity.insert_or_assign(
                            identity, process.representative);
                    } else {
                        bucket.representativeProcessByRowIdentity.try_emplace(
                            identity, process.representative);
                    }
                    rollingProcessWhByRowIdentity_[identity] += e;
                }
            }
            for (const auto& [id, hidden] : segment.hidden) {
                const double e = h * nonNegative(hidden.averageWatts);
                if (e > 0.0) {
                    bucket.hiddenWhByID[id] += e;
                    if (latest) {
                        bucket.representativeHiddenByID.insert_or_assign(id, hidden.representative);
                    } else {
                        bucket.representativeHiddenByID.try_emplace(id, hidden.representative);
                    }
                }
            }
        });
}

void FrontendAggregationStore::RangeState::dropBucketsBefore(Date newest) {
    const double windowStart = newest.unixSeconds() - periodSeconds();
    if (!std::isfinite(windowStart)) {
        return;
    }
    for (auto& bucket : buckets_) {
        if (bucket.bucketStart && bucket.bucketStart->unixSeconds() + bucketWidth_ <= windowStart) {
            subtractRollingContribution(bucket);
            bucket = Bucket{};
        }
    }
}

FrontendHourSummary FrontendAggregationStore::RangeState::hourSummary() const {
    FrontendHourSummary summary;
    summary.totalWh = nonNegative(rollingTotalWh_);
    for (const auto& [identity, wh] : rollingProcessWhByRowIdentity_) {
        if (wh > kRunningTotalFloorWh) {
            summary.processWhByRowIdentity.emplace(identity, wh);
        }
    }
    return summary;
}

std::optional<DrainSnapshot>
FrontendAggregationStore::RangeState::snapshotOf(const Bucket& bucket, Date windowStart,
                                                 const DrainSnapshot& fallbackSnapshot) const {
    if (!bucket.bucketStart || !(bucket.accumulatedDuration > 0.0) ||
        *bucket.bucketStart < windowStart) {
        return std::nullopt;
    }
    const double h = bucket.accumulatedDuration / 3600.0;
    if (!(h > 0.0)) {
        return std::nullopt;
    }
    DrainSnapshot snapshot;
    // The point stands where its data ends: a bucket that has just begun is not drawn at the
    // time of the one before it, nor a young history's first bucket before its first reading.
    snapshot.timestamp =
        bucket.dataEnd
            ? Date::fromUnixSeconds(*bucket.dataEnd)
            : bucket.bucketStart->addingSeconds(std::min(bucket.accumulatedDuration, bucketWidth_));
    snapshot.totalDischargeW = bucket.totalWh / h;

    for (const auto& [identity, wh] : bucket.processWhByRowIdentity) {
        if (!(wh > 0.0)) {
            continue;
        }
        const double watts = wh / h;
        ProcessDrain row;
        if (const auto r = bucket.representativeProcessByRowIdentity.find(identity);
            r != bucket.representativeProcessByRowIdentity.end()) {
            row = r->second;
            row.drainW = watts;
        } else {
            const std::string name = identity.substr(0, identity.find('\n'));
            row.name = name;
            row.displayName = name;
            row.canonicalName = name;
            row.processGroupKey = text::lowercased(name);
            row.drainW = watts;
        }
        row.energyShare = watts;
        snapshot.processes.push_back(std::move(row));
    }
    std::stable_sort(snapshot.processes.begin(), snapshot.processes.end(),
                     [](const ProcessDrain& a, const ProcessDrain& b) {
                         if (a.drainW != b.drainW) {
                             return a.drainW > b.drainW;
                         }
                         return processDisplayName(a) < processDisplayName(b);
                     });

    for (const auto& [id, wh] : bucket.hiddenWhByID) {
        if (!(wh > 0.0)) {
            continue;
        }
        HiddenDrain hidden{HiddenDrainKind::launchdService, id, wh / h};
        if (const auto r = bucket.representativeHiddenByID.find(id);
            r != bucket.representativeHiddenByID.end()) {
            hidden.kind = r->second.kind;
            hidden.identifier = r->second.identifier;
        }
        snapshot.hidden.push_back(std::move(hidden));
    }
    std::stable_sort(
        snapshot.hidden.begin(), snapshot.hidden.end(),
        [](const HiddenDrain& a, const HiddenDrain& b) { return a.drainW > b.drainW; });

    snapshot.components = ComponentDrain{bucket.screenWh / h,
                                         bucket.usbWh / h,
                                         bucket.cpuWh / h,
                                         bucket.gpuWh / h,
                                         bucket.aneWh / h,
                                         0.0,
                                         0.0,
                                         bucket.ramWh / h,
                                         bucket.pciWh / h,
                                         std::nullopt};
    snapshot.unattributedW = bucket.unattributedWh / h;

    PowerUsageContext context;
    if (bucket.onBatteryPower) {
        context.onBatteryPower = *bucket.onBatteryPower;
    } else if (fallbackSnapshot.powerContext) {
        context.onBatteryPower = fallbackSnapshot.powerContext->onBatteryPower;
    }
    context.batteryLevelPercent = bucket.batteryLevelPercent;
    snapshot.powerContext = context;
    return snapshot;
}

std::vector<FrontendAggregationStore::SyntheticBucket>
FrontendAggregationStore::RangeState::syntheticBuckets(
    std::optional<Date> anchorTimestamp, const DrainSnapshot& fallbackSnapshot) const {
    const Date anchor = anchorTimestamp.value_or(fallbackSnapshot.timestamp);
    const Date windowStart = anchor.addingSeconds(-periodSeconds());
    std::vector<SyntheticBucket> result;
    for (const auto& bucket : buckets_) {
        if (auto snapshot = snapshotOf(bucket, windowStart, fallbackSnapshot)) {
            const Date dataStart =
                bucket.dataStart ? Date::fromUnixSeconds(*bucket.dataStart) : *bucket.bucketStart;
            result.push_back(SyntheticBucket{std::move(*snapshot), *bucket.bucketStart,
                                             std::min(bucket.accumulatedDuration, bucketWidth_),
                                             dataStart});
        }
    }
    std::stable_sort(result.begin(), result.end(),
                     [](const SyntheticBucket& a, const SyntheticBucket& b) {
                         return earlier(a.snapshot.timestamp, b.snapshot.timestamp);
                     });
    return result;
}

std::vector<DrainSnapshot> FrontendAggregationStore::RangeState::syntheticSnapshots(
    std::optional<Date> anchorTimestamp, const DrainSnapshot& fallbackSnapshot) const {
    std::vector<DrainSnapshot> snapshots;
    for (auto& bucket : syntheticBuckets(anchorTimestamp, fallbackSnapshot)) {
        snapshots.push_back(std::move(bucket.snapshot));
    }
    return snapshots;
}

// --- Segments -------------------------------------------------------------------------------

FrontendAggregationStore::RowIdentity
FrontendAggregationStore::rowIdentity(const ProcessDrain& process) {
    namespace pas = ProcessAttributionPresentationService;
    // The visible grouping's own naming, so that every row finds its energy here. The store
    // keeps no naming window: a row without a stored canonical name is named as itself.
    static const ProcessPresentationContext noContext;
    RowIdentity row;
    row.name = pas::visibleRowName(process, noContext);
    row.identity = pas::visibleRowIdentity(row.name, pas::collectorGroupKey(process));
    return row;
}

FrontendAggregationStore::GroupSums
FrontendAggregationStore::groupSums(const DrainSnapshot& snapshot) {
    GroupSums groups;
    const auto& processes = snapshot.processes;
    for (std::size_t i = 0; i < processes.size(); ++i) {
        const auto& process = processes[i];
        const double d = nonNegative(process.drainW);
        auto row = rowIdentity(process);
        auto [entry, inserted] =
            groups.try_emplace(std::move(row.identity), GroupSum{i, d, std::move(row.name)});
        if (inserted) {
            continue;
        }
        auto& group = entry->second;
        group.watts += d;
        const auto& r = processes[group.representativeIndex];
        const bool replaces = (process.bundleID && !r.bundleID) || process.drainW > r.drainW ||
                              (process.drainW == r.drainW && process.pid < r.pid);
        if (replaces) {
            group.representativeIndex = i;
        }
    }
    return groups;
}

StringMap<AveragedProcess>
FrontendAggregationStore::groupedProcesses(const DrainSnapshot& snapshot) {
    StringMap<AveragedProcess> groups;
    for (const auto& [identity, group] : groupSums(snapshot)) {
        groups.emplace(identity, AveragedProcess{representativeRow(
                                                     snapshot.processes[group.representativeIndex],
                                                     group.name, group.watts),
                                                 group.watts});
    }
    return groups;
}

StringMap<AveragedHidden> FrontendAggregationStore::groupedHidden(const DrainSnapshot& snapshot) {
    StringMap<AveragedHidden> groups;
    for (const auto& hidden : snapshot.hidden) {
        groups.insert_or_assign(hidden.id(), AveragedHidden{hidden, hidden.drainW});
    }
    return groups;
}

AveragedSegment FrontendAggregationStore::makeAveragedSegment(const DrainSnapshot& previous,
                                                              const DrainSnapshot& current) {
    return makeAveragedSegment(previous, groupSums(previous), current, groupSums(current));
}

AveragedSegment FrontendAggregationStore::makeAveragedSegment(const DrainSnapshot& previous,
                                                              const GroupSums& gp,
                                                              const DrainSnapshot& current,
                                                              const GroupSums& gc) {
    AveragedSegment segment;
    segment.processes.reserve(gp.size() + gc.size());
    auto addProcess = [&](const std::string& identity) {
        if (segment.processes.count(identity) != 0) {
            return;
        }
        const auto p = gp.find(identity);
        const auto c = gc.find(identity);
        const ProcessDrain* pe =
            p == gp.end() ? nullptr : &previous.processes[p->second.representativeIndex];
        const ProcessDrain* ce =
            c == gc.end() ? nullptr : &current.processes[c->second.representativeIndex];
        const double avg = averageOf(pe ? p->second.watts : 0.0, ce ? c->second.watts : 0.0);
        if (!(avg > 0.0)) {
            return;
        }
        auto row = representativeRow(ce ? *ce : *pe, ce ? c->second.name : p->second.name, avg);
        row.energyShare = averageOf(pe ? pe->energyShare : 0.0, ce ? ce->energyShare : 0.0);
        segment.processes.emplace(identity, AveragedProcess{std::move(row), avg});
    };
    for (const auto& [name, _] : gp) {
        addProcess(name);
    }
    for (const auto& [name, _] : gc) {
        addProcess(name);
    }

    const auto hp = groupedHidden(previous);
    const auto hc = groupedHidden(current);
    auto addHidden = [&](const std::string& id) {
        if (segment.hidden.count(id) != 0) {
            return;
        }
        const auto p = hp.find(id);
        const auto c = hc.find(id);
        const double avg = averageOf(p == hp.end() ? 0.0 : p->second.representative.drainW,
                                     c == hc.end() ? 0.0 : c->second.representative.drainW);
        if (!(avg > 0.0)) {
            return;
        }
        const auto& base = c != hc.end() ? c->second.representative : p->second.representative;
        segment.hidden.emplace(id, AveragedHidden{base, avg});
    };
    for (const auto& [id, _] : hp) {
        addHidden(id);
    }
    for (const auto& [id, _] : hc) {
        addHidden(id);
    }

    averageHeader(segment, previous, current);
    return segment;
}

// --- Store ----------------------------------------------------------------------------------

FrontendAggregationStore::FrontendAggregationStore()
    : rangeStates_{RangeState(RangeKey::hour1), RangeState(RangeKey::hour8),
                   RangeState(RangeKey::day1), RangeState(RangeKey::day7)} {}

void FrontendAggregationStore::ingestLocked(const DrainSnapshot& snapshot) {
    auto groups = groupSums(snapshot);
    if (lastSnapshot_) {
        const double dt = snapshot.timestamp.secondsSince(lastSnapshot_->timestamp);
        if (dt > 0.0) {
            const auto segment = makeAveragedSegment(*lastSnapshot_, lastGroups_, snapshot, groups);
            const Date start = snapshot.timestamp.addingSeconds(-std::min(dt, kMaxIntervalSeconds));
            for (auto& range : rangeStates_) {
                range.integrate(segment, start, snapshot.timestamp);
            }
        }
    }
    for (auto& range : rangeStates_) {
        range.dropBucketsBefore(snapshot.timestamp);
    }
    if (!firstSnapshot_) {
        firstSnapshot_ = snapshot;
        firstGroups_ = groups;
    }
    // The copy keeps the rows' order, so the groups' indices hold for it.
    lastSnapshot_ = snapshot;
    lastGroups_ = std::move(groups);
}

void FrontendAggregationStore::prependOlder(const std::vector<DrainSnapshot>& snapshots,
                                            std::optional<Date> expectedCoverageStart) {
    std::vector<const DrainSnapshot*> ordered;
    ordered.reserve(snapshots.size());
    std::lock_guard lock(mutex_);
    if (!firstSnapshot_ || !lastSnapshot_ ||
        (expectedCoverageStart && !(firstSnapshot_->timestamp == *expectedCoverageStart))) {
        return;
    }
    const Date first = firstSnapshot_->timestamp;
    for (const auto& snapshot : snapshots) {
        if (snapshot.timestamp < first) {
            ordered.push_back(&snapshot);
        }
    }
    if (ordered.empty()) {
        return;
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const DrainSnapshot* a, const DrainSnapshot* b) {
                         return earlier(a->timestamp, b->timestamp);
                     });
    const Date newest = lastSnapshot_->timestamp;
    const auto add = [&](const DrainSnapshot& previous, const GroupSums& previousGroups,
                         const DrainSnapshot& current, const GroupSums& currentGroups) {
        const double dt = current.timestamp.secondsSince(previous.timestamp);
        if (!(dt > 0.0)) {
            return;
        }
        const auto segment = makeAveragedSegment(previous, previousGroups, current, currentGroups);
        const Date start = current.timestamp.addingSeconds(-std::min(dt, kMaxIntervalSeconds));
        for (auto& range : rangeStates_) {
            range.integrate(segment, start, current.timestamp, newest);
        }
    };
    GroupSums previousGroups = groupSums(*ordered.front());
    for (std::size_t i = 1; i < ordered.size(); ++i) {
        auto groups = groupSums(*ordered[i]);
        add(*ordered[i - 1], previousGroups, *ordered[i], groups);
        previousGroups = std::move(groups);
    }
    add(*ordered.back(), previousGroups, *firstSnapshot_, firstGroups_);
    firstSnapshot_ = *ordered.front();
    firstGroups_ = groupSums(*firstSnapshot_);
}

namespace {

// One group's energy in one bucket, summed over a page before it joins the bucket, and the rows
// the bucket would keep for it: the newest of the slices that were the bucket's newest data, else
// the first of the others (as insert_or_assign and try_emplace would leave them).
struct PendingRow {
    double wh = 0.0;
    // Page row (process or hidden index), with the group's mean power and share.
    std::int64_t latest = -1;
    double latestWatts = 0.0;
    double latestShare = 0.0;
    std::int64_t other = -1;
    double otherWatts = 0.0;
    double otherShare = 0.0;

    void add(double e, bool isLatest, std::int64_t row, double watts, double share) {
        wh += e;
        if (isLatest) {
            latest = row;
            latestWatts = watts;
            latestShare = share;
        } else if (other < 0) {
            other = row;
            otherWatts = watts;
            otherShare = share;
        }
    }
};

// The groups of one range's bucket slot, while a page is added; `bucketStart` is the bucket they
// belong to (a slot that moves on to another bucket drops what it held, as the bucket's energy
// would have left the running totals with it).
struct PendingSlot {
    std::optional<double> bucketStart;
    std::vector<PendingRow> processes;
    std::vector<PendingRow> hidden;
    std::vector<std::uint32_t> touchedProcesses;
    std::vector<std::uint32_t> touchedHidden;

    void clear() {
        for (const auto g : touchedProcesses) {
            processes[g] = PendingRow{};
        }
        for (const auto h : touchedHidden) {
            hidden[h] = PendingRow{};
        }
        touchedProcesses.clear();
        touchedHidden.clear();
    }
};

struct PageGroup {
    std::uint32_t group = 0;
    std::uint32_t representative = 0; // page process index
    double watts = 0.0;
};

struct PageHidden {
    std::uint32_t id = 0;
    std::uint32_t row = 0; // page hidden index
};

} // namespace

void FrontendAggregationStore::prependOlder(const AggregationPage& page,
                                            std::optional<Date> expectedCoverageStart,
                                            const SourceFlagsLookup& flagsOf) {
    std::lock_guard lock(mutex_);
    if (!firstSnapshot_ || !lastSnapshot_ ||
        (expectedCoverageStart && !(firstSnapshot_->timestamp == *expectedCoverageStart))) {
        return;
    }
    const Date first = firstSnapshot_->timestamp;
    std::vector<std::uint32_t> ordered;
    ordered.reserve(page.snapshots.size());
    for (std::uint32_t i = 0; i < page.snapshots.size(); ++i) {
        if (page.snapshots[i].timestamp < first) {
            ordered.push_back(i);
        }
    }
    if (ordered.empty()) {
        return;
    }
    std::stable_sort(ordered.begin(), ordered.end(), [&](std::uint32_t a, std::uint32_t b) {
        return earlier(page.snapshots[a].timestamp, page.snapshots[b].timestamp);
    });
    const Date newest = lastSnapshot_->timestamp;

    // Row identities, found once per distinct set of names where the names alone decide them.
    std::vector<RowIdentity> groups;
    StringMap<std::uint32_t> groupByIdentity;
    std::vector<std::int64_t> groupOfNames(page.names.size(), -1);
    const auto groupOf = [&](const AggregationPage::Process& row) {
        const ProcessDrain& names = page.names[row.names];
        const bool byNames = names.canonicalName && !nametext::isBlank(*names.canonicalName);
        if (byNames && groupOfNames[row.names] >= 0) {
            return static_cast<std::uint32_t>(groupOfNames[row.names]);
        }
        ProcessDrain probe = names;
        probe.pid = row.pid;
        probe.parentPID = row.parentPID;
        auto identity = rowIdentity(probe);
        const auto [entry, inserted] = groupByIdentity.try_emplace(
            identity.identity, static_cast<std::uint32_t>(groups.size()));
        if (inserted) {
            groups.push_back(std::move(identity));
        }
        if (byNames) {
            groupOfNames[row.names] = entry->second;
        }
        return entry->second;
    };
    std::vector<std::string> hiddenIDs;
    StringMap<std::uint32_t> hiddenByID;

    // A snapshot's groups as groupSums finds them, and its hidden drains by id (the last of an id).
    std::vector<std::int32_t> place;
    const auto groupsOf = [&](const AggregationPage::Snapshot& s) {
        std::vector<PageGroup> result;
        for (std::uint32_t i = s.firstProcess; i < s.firstProcess + s.processCount; ++i) {
            const auto& process = page.processes[i];
            const auto g = groupOf(process);
            if (place.size() <= g) {
                place.resize(g + 1, -1);
            }
            const double d = nonNegative(process.drainW);
            if (place[g] < 0) {
                place[g] = static_cast<std::int32_t>(result.size());
                result.push_back(PageGroup{g, i, d});
                continue;
            }
            auto& group = result[static_cast<std::size_t>(place[g])];
            group.watts += d;
            const auto& r = page.processes[group.representative];
            const bool hasBundle = page.names[process.names].bundleID.has_value();
            const bool rHasBundle = page.names[r.names].bundleID.has_value();
            const bool replaces = (hasBundle && !rHasBundle) || process.drainW > r.drainW ||
                                  (process.drainW == r.drainW && process.pid < r.pid);
            if (replaces) {
                group.representative = i;
            }
        }
        for (const auto& group : result) {
            place[group.group] = -1;
        }
        return result;
    };
    const auto hiddenOf = [&](const AggregationPage::Snapshot& s) {
        std::vector<PageHidden> result;
        for (std::uint32_t i = s.firstHidden; i < s.firstHidden + s.hiddenCount; ++i) {
            const auto [entry, inserted] = hiddenByID.try_emplace(
                page.hidden[i].id(), static_cast<std::uint32_t>(hiddenIDs.size()));
            if (inserted) {
                hiddenIDs.push_back(entry->first);
            }
            const auto found = std::find_if(result.begin(), result.end(), [&](const PageHidden& h) {
                return h.id == entry->second;
            });
            if (found != result.end()) {
                found->row = i;
            } else {
                result.push_back(PageHidden{entry->second, i});
            }
        }
        return result;
    };

    std::array<std::vector<PendingSlot>, 4> pending;
    std::array<std::vector<std::size_t>, 4> touchedSlots;
    for (std::size_t r = 0; r < rangeStates_.size(); ++r) {
        pending[r].resize(rangeStates_[r].buckets_.size());
    }
    // The groups of an interval with their mean power: (group, page row, watts, share).
    struct Mean {
        std::uint32_t key;
        std::uint32_t row;
        double watts;
        double share;
    };
    std::vector<Mean> processMeans;
    std::vector<Mean> hiddenMeans;
    std::vector<std::int32_t> seen;

    auto previous = &page.snapshots[ordered.front()];
    auto previousGroups = groupsOf(*previous);
    auto previousHidden = hiddenOf(*previous);
    for (std::size_t k = 1; k < ordered.size(); ++k) {
        const auto& current = page.snapshots[ordered[k]];
        auto currentGroups = groupsOf(current);
        auto currentHidden = hiddenOf(current);
        const double dt = current.timestamp.secondsSince(previous->timestamp);
        if (dt > 0.0) {
            processMeans.clear();
            if (seen.size() < groups.size()) {
                seen.resize(groups.size(), -1);
            }
            for (std::size_t i = 0; i < previousGroups.size(); ++i) {
                seen[previousGroups[i].group] = static_cast<std::int32_t>(i);
            }
            const auto addMean = [&](const PageGroup* p, const PageGroup* c) {
                const double avg = averageOf(p ? p->watts : 0.0, c ? c->watts : 0.0);
                if (!(avg > 0.0)) {
                    return;
                }
                const double share =
                    averageOf(p ? page.processes[p->representative].energyShare : 0.0,
                              c ? page.processes[c->representative].energyShare : 0.0);
                processMeans.push_back(Mean{c ? c->group : p->group,
                                            c ? c->representative : p->representative, avg, share});
            };
            // In the order the segment's map would not keep: the sums do not depend on it.
            for (const auto& c : currentGroups) {
                const auto at = seen[c.group];
                addMean(at >= 0 ? &previousGroups[static_cast<std::size_t>(at)] : nullptr, &c);
                if (at >= 0) {
                    seen[c.group] = -2;
                }
            }
            for (const auto& p : previousGroups) {
                if (seen[p.group] != -2) {
                    addMean(&p, nullptr);
                }
                seen[p.group] = -1;
            }
            hiddenMeans.clear();
            for (const auto& c : currentHidden) {
                const auto p = std::find_if(previousHidden.begin(), previousHidden.end(),
                                            [&](const PageHidden& h) { return h.id == c.id; });
                const double avg =
                    averageOf(p != previousHidden.end() ? page.hidden[p->row].drainW : 0.0,
                              page.hidden[c.row].drainW);
                if (avg > 0.0) {
                    hiddenMeans.push_back(Mean{c.id, c.row, avg, 0.0});
                }
            }
            for (const auto& p : previousHidden) {
                const bool inCurrent =
                    std::any_of(currentHidden.begin(), currentHidden.end(),
                                [&](const PageHidden& h) { return h.id == p.id; });
                const double avg = averageOf(page.hidden[p.row].drainW, 0.0);
                if (!inCurrent && avg > 0.0) {
                    hiddenMeans.push_back(Mean{p.id, p.row, avg, 0.0});
                }
            }

            AveragedSegment segment;
            averageHeader(segment, *previous, current);
            const Date start = current.timestamp.addingSeconds(-std::min(dt, kMaxIntervalSeconds));
            for (std::size_t r = 0; r < rangeStates_.size(); ++r) {
                auto& slots = pending[r];
                rangeStates_[r].integrateSlices(
                    segment, start, current.timestamp, newest,
                    [&](std::size_t slot, Bucket& bucket, double h, bool latest) {
                        auto& held = slots[slot];
                        const double bucketStart = bucket.bucketStart->unixSeconds();
                        if (!held.bucketStart || *held.bucketStart != bucketStart) {
                            if (!held.bucketStart) {
                                touchedSlots[r].push_back(slot);
                            }
                            held.clear();
                            held.bucketStart = bucketStart;
                        }
                        if (held.processes.size() < groups.size()) {
                            held.processes.resize(groups.size());
                        }
                        if (held.hidden.size() < hiddenIDs.size()) {
                            held.hidden.resize(hiddenIDs.size());
                        }
                        // Each row's energy of the slice; rows first met are noted for the
                        // walk that makes them.
                        const auto addSlice = [&](const std::vector<Mean>& means, auto& rows,
                                                  auto& touched) {
                            for (const auto& mean : means) {
                                const double e = h * mean.watts;
                                if (e > 0.0) {
                                    auto& row = rows[mean.key];
                                    if (row.wh == 0.0 && row.latest < 0 && row.other < 0) {
                                        touched.push_back(mean.key);
                                    }
                                    row.add(e, latest, mean.row, mean.watts, mean.share);
                                }
                            }
                        };
                        // Hidden drains' means carry a share of 0.
                        addSlice(processMeans, held.processes, held.touchedProcesses);
                        addSlice(hiddenMeans, held.hidden, held.touchedHidden);
                    });
            }
        }
        previous = &current;
        previousGroups = std::move(currentGroups);
        previousHidden = std::move(currentHidden);
    }

    // The process rows the store keeps: the representatives, and those of the newest and the
    // oldest page rows (the join with the data after the page, the new oldest snapshot).
    std::vector<std::uint32_t> kept;
    for (std::size_t r = 0; r < pending.size(); ++r) {
        for (const auto slot : touchedSlots[r]) {
            const auto& held = pending[r][slot];
            for (const auto g : held.touchedProcesses) {
                const auto& row = held.processes[g];
                if (row.latest >= 0) {
                    kept.push_back(static_cast<std::uint32_t>(row.latest));
                } else if (row.other >= 0) {
                    kept.push_back(static_cast<std::uint32_t>(row.other));
                }
            }
        }
    }
    const auto& newestRow = page.snapshots[ordered.back()];
    const auto& oldestRow = page.snapshots[ordered.front()];
    for (const auto* s : {&newestRow, &oldestRow}) {
        for (std::uint32_t i = s->firstProcess; i < s->firstProcess + s->processCount; ++i) {
            kept.push_back(i);
        }
    }
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    std::vector<ProcessRowKey> unread;
    std::vector<std::uint32_t> unreadRows;
    for (const auto i : kept) {
        if (!page.processes[i].flags) {
            unread.push_back(ProcessRowKey{page.snapshots[0].id, page.processes[i].pid,
                                           page.names[page.processes[i].names].name});
            unreadRows.push_back(i);
        }
    }
    // The snapshot id of each unread row: the page's rows are stored snapshot by snapshot.
    if (!unread.empty()) {
        std::size_t s = 0;
        for (std::size_t u = 0; u < unread.size(); ++u) {
            while (s + 1 < page.snapshots.size() &&
                   !(unreadRows[u] >= page.snapshots[s].firstProcess &&
                     unreadRows[u] <
                         page.snapshots[s].firstProcess + page.snapshots[s].processCount)) {
                ++s;
            }
            unread[u].snapshotID = page.snapshots[s].id;
        }
    }
    auto lookedUp =
        unread.empty() || !flagsOf ? std::vector<std::vector<std::string>>() : flagsOf(unread);
    lookedUp.resize(unread.size());
    const auto flagsOfRow = [&](std::uint32_t i) -> std::vector<std::string> {
        const auto& process = page.processes[i];
        if (process.flags) {
            return page.flagLists[*process.flags];
        }
        const auto at = std::lower_bound(unreadRows.begin(), unreadRows.end(), i);
        return at != unreadRows.end() && *at == i
                   ? lookedUp[static_cast<std::size_t>(at - unreadRows.begin())]
                   : std::vector<std::string>{};
    };
    const auto wholeRow = [&](std::uint32_t i) {
        const auto& process = page.processes[i];
        ProcessDrain row = page.names[process.names];
        row.pid = process.pid;
        row.parentPID = process.parentPID;
        row.drainW = process.drainW;
        row.energyShare = process.energyShare;
        row.sourceFlags = flagsOfRow(i);
        return row;
    };
    const auto wholeSnapshot = [&](const AggregationPage::Snapshot& s) {
        DrainSnapshot snapshot;
        snapshot.timestamp = s.timestamp;
        snapshot.totalDischargeW = s.totalDischargeW;
        snapshot.components = s.components;
        snapshot.unattributedW = s.unattributedW;
        snapshot.powerContext = s.powerContext;
        snapshot.processes.reserve(s.processCount);
        for (std::uint32_t i = s.firstProcess; i < s.firstProcess + s.processCount; ++i) {
            snapshot.processes.push_back(wholeRow(i));
        }
        snapshot.hidden.assign(page.hidden.begin() + s.firstHidden,
                               page.hidden.begin() + s.firstHidden + s.hiddenCount);
        return snapshot;
    };

    // The page's sums join their buckets, where the bucket is still the one they were made for.
    for (std::size_t r = 0; r < pending.size(); ++r) {
        auto& range = rangeStates_[r];
        for (const auto slot : touchedSlots[r]) {
            const auto& held = pending[r][slot];
            auto& bucket = range.buckets_[slot];
            if (!bucket.bucketStart || bucket.bucketStart->unixSeconds() != *held.bucketStart) {
                continue;
            }
            for (const auto g : held.touchedProcesses) {
                const auto& row = held.processes[g];
                const auto& identity = groups[g].identity;
                if (row.wh > 0.0) {
                    bucket.processWhByRowIdentity[identity] += row.wh;
                    range.rollingProcessWhByRowIdentity_[identity] += row.wh;
                }
                if (row.latest >= 0) {
                    auto base = representativeRow(wholeRow(static_cast<std::uint32_t>(row.latest)),
                                                  groups[g].name, row.latestWatts);
                    base.energyShare = row.latestShare;
                    bucket.representativeProcessByRowIdentity.insert_or_assign(identity,
                                                                               std::move(base));
                } else if (row.other >= 0 &&
                           !bucket.representativeProcessByRowIdentity.contains(identity)) {
                    auto base = representativeRow(wholeRow(static_cast<std::uint32_t>(row.other)),
                                                  groups[g].name, row.otherWatts);
                    base.energyShare = row.otherShare;
                    bucket.representativeProcessByRowIdentity.emplace(identity, std::move(base));
                }
            }
            for (const auto h : held.touchedHidden) {
                const auto& row = held.hidden[h];
                const auto& id = hiddenIDs[h];
                if (row.wh > 0.0) {
                    bucket.hiddenWhByID[id] += row.wh;
                }
                if (row.latest >= 0) {
                    bucket.representativeHiddenByID.insert_or_assign(
                        id, page.hidden[static_cast<std::size_t>(row.latest)]);
                } else if (row.other >= 0) {
                    bucket.representativeHiddenByID.try_emplace(
                        id, page.hidden[static_cast<std::size_t>(row.other)]);
                }
            }
        }
    }

    // The interval up to the data the store held before the page, as whole snapshots.
    const DrainSnapshot joining = wholeSnapshot(newestRow);
    const auto joiningGroups = groupSums(joining);
    const double dt = firstSnapshot_->timestamp.secondsSince(joining.timestamp);
    if (dt > 0.0) {
        const auto segment =
            makeAveragedSegment(joining, joiningGroups, *firstSnapshot_, firstGroups_);
        const Date start =
            firstSnapshot_->timestamp.addingSeconds(-std::min(dt, kMaxIntervalSeconds));
        for (auto& range : rangeStates_) {
            range.integrate(segment, start, firstSnapshot_->timestamp, newest);
        }
    }
    firstSnapshot_ = ordered.size() == 1 ? joining : wholeSnapshot(oldestRow);
    firstGroups_ = groupSums(*firstSnapshot_);
}

std::optional<Date> FrontendAggregationStore::coverageStart() const {
    std::lock_guard lock(mutex_);
    if (!firstSnapshot_) {
        return std::nullopt;
    }
    return firstSnapshot_->timestamp;
}

void FrontendAggregationStore::ingest(const DrainSnapshot& snapshot) {
    std::lock_guard lock(mutex_);
    ingestLocked(snapshot);
}

std::optional<FrontendHourSummary>
FrontendAggregationStore::tryIngest(const DrainSnapshot& snapshot) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        return std::nullopt;
    }
    ingestLocked(snapshot);
    return rangeStates_[0].hourSummary();
}

void FrontendAggregationStore::reset(const std::vector<DrainSnapshot>& snapshots) {
    std::vector<const DrainSnapshot*> ordered;
    ordered.reserve(snapshots.size());
    for (const auto& snapshot : snapshots) {
        ordered.push_back(&snapshot);
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const DrainSnapshot* a, const DrainSnapshot* b) {
                         return earlier(a->timestamp, b->timestamp);
                     });
    std::lock_guard lock(mutex_);
    rangeStates_ = {RangeState(RangeKey::hour1), RangeState(RangeKey::hour8),
                    RangeState(RangeKey::day1), RangeState(RangeKey::day7)};
    lastSnapshot_.reset();
    lastGroups_.clear();
    firstSnapshot_.reset();
    firstGroups_.clear();
    complete_ = false;
    for (const auto* snapshot : ordered) {
        ingestLocked(*snapshot);
    }
}

FrontendHourSummary FrontendAggregationStore::recentHourSummary() const {
    std::lock_guard lock(mutex_);
    return rangeStates_[0].hourSummary();
}

std::vector<DrainSnapshot>
FrontendAggregationStore::syntheticSnapshots(const GraphPeriodSpec& period,
                                             const DrainSnapshot& fallbackSnapshot) const {
    const auto key = rangeKeyForPeriod(period);
    if (!key) {
        return {};
    }
    std::lock_guard lock(mutex_);
    const auto anchor =
        lastSnapshot_ ? std::optional<Date>(lastSnapshot_->timestamp) : std::nullopt;
    return rangeStates_[static_cast<std::size_t>(*key)].syntheticSnapshots(anchor,
                                                                           fallbackSnapshot);
}

std::vector<FrontendAggregationStore::SyntheticBucket>
FrontendAggregationStore::syntheticBuckets(const GraphPeriodSpec& period,
                                           const DrainSnapshot& fallbackSnapshot) const {
    const auto key = rangeKeyForPeriod(period);
    if (!key) {
        return {};
    }
    std::lock_guard lock(mutex_);
    const auto anchor =
        lastSnapshot_ ? std::optional<Date>(lastSnapshot_->timestamp) : std::nullopt;
    return rangeStates_[static_cast<std::size_t>(*key)].syntheticBuckets(anchor, fallbackSnapshot);
}

FrontendAggregationStore::RangeState FrontendAggregationStore::rangeState(RangeKey key) const {
    std::lock_guard lock(mutex_);
    return rangeStates_[static_cast<std::size_t>(key)];
}

std::optional<DrainSnapshot> FrontendAggregationStore::lastSnapshot() const {
    std::lock_guard lock(mutex_);
    return lastSnapshot_;
}

} // namespace voltaro
