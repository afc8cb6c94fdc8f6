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

void FrontendAggregationStore::RangeState::integrate(const AveragedSegment& segment, Date startTime,
                                                     Date endTime, std::optional<Date> newest) {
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

        for (const auto& [identity, process] : segment.processes) {
            const double e = h * nonNegative(process.averageWatts);
            if (e > 0.0) {
                bucket.processWhByRowIdentity[identity] += e;
                if (latest) {
                    bucket.representativeProcessByRowIdentity.insert_or_assign(
                        identity, process.representative);
                } else {
                    bucket.representativeProcessByRowIdentity.try_emplace(identity,
                                                                          process.representative);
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
        cursor = sliceEnd;
    }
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
