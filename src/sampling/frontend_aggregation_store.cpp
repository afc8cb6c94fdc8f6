// The aggregation store: live ingest, its segments and the numbering of the rows it keeps.

#include "sampling/frontend_aggregation_internal.h"

#include "core/spare_capacity.h"
#include "core/text.h"
#include "naming/name_text.h"
#include "naming/process_attribution_presentation_service.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace voltaro {

using aggregation::GroupEnd;
using aggregation::RowFacts;

// Turns a run of snapshots into energy per period. An ingest numbers the snapshot's rows, averages
// it with the snapshot before into a segment, adds that segment to the four ranges, sweeps numbers
// out of use and keeps the snapshot as the earlier end of the next interval. The ranges, the
// numbering, the segment and the scratch vectors are reused from one ingest to the next, so
// ingest, reset and the readers take mutex_, while ingestLocked and the helpers it calls expect it
// to be held. makeAveragedSegment applies the same rules to two snapshots without a store.
void aggregation::assignRepresentativeRow(ProcessDrain& row, const ProcessDrain& base,
                                          const std::string& name, double drainW) {
    // Field by field, so that a row kept from the last interval reuses its storage.
    row.pid = base.pid;
    row.parentPID = base.parentPID;
    row.name = base.name;
    row.bundleID = base.bundleID;
    row.displayName = name;
    row.canonicalName = name;
    // A row without a group key gets the lowercased name in its place, so the finished row has a
    // key either way.
    if (base.processGroupKey) {
        row.processGroupKey = base.processGroupKey;
    } else {
        row.processGroupKey = text::lowercased(name);
    }
    // The watts come from the caller, a group's sum or mean, and not from the base row, which is
    // one process of the group.
    row.drainW = drainW;
    row.energyShare = base.energyShare;
    row.rawCPUPercent = base.rawCPUPercent;
    row.cpuCapacityFraction = base.cpuCapacityFraction;
    // The per-process figures are emptied, since the row now stands for a whole group; a start
    // time or an attributed share of one member would not describe it.
    row.cpuAttributedW.reset();
    row.ramAttributedW.reset();
    row.sourceFlags = base.sourceFlags;
    row.startTimeTicks.reset();
}

ProcessDrain aggregation::representativeRow(const ProcessDrain& base, const std::string& name,
                                            double drainW) {
    ProcessDrain row;
    assignRepresentativeRow(row, base, name, drainW);
    return row;
}

namespace {

// Passes the watts on unclamped; sumProcessGroups clamps them when it adds, but compares rows by
// the raw figure.
RowFacts factsOf(const ProcessDrain& process) {
    return RowFacts{process.bundleID.has_value(), process.drainW, process.pid};
}

// Whether the visible grouping names the row without a naming window: by itself outside an
// application's unit, else by its stored canonical name. Such a row is looked up under the
// identity rowIdentity gives it.
bool namedWithoutWindow(const ProcessDrain& process) {
    // A key that starts with "application:" does not settle it: such a row goes on to the test of
    // its canonical name, where a blank name counts as none.
    if (const auto key = ProcessAttributionPresentationService::collectorGroupKey(process);
        key && !key->starts_with("application:")) {
        return true;
    }
    return process.canonicalName && !nametext::isBlank(*process.canonicalName);
}

} // namespace

// --- Segments -------------------------------------------------------------------------------

FrontendAggregationStore::RowIdentity
FrontendAggregationStore::rowIdentity(const ProcessDrain& process) {
    namespace pas = ProcessAttributionPresentationService;
    // The visible grouping's own naming, so that every row finds its energy here. The store
    // keeps no naming window: a row without a stored canonical name is named as itself.
    static const ProcessPresentationContext noContext;
    RowIdentity row;
    // The name comes first because the identity is built from it together with the group key. Both
    // use an empty context, so the result depends on the row alone.
    row.name = pas::visibleRowName(process, noContext);
    row.identity = pas::visibleRowIdentity(row.name, pas::collectorGroupKey(process));
    return row;
}

namespace {

// A snapshot's groups and hidden drains numbered for one call: the numbers index `identities`
// and `hiddenIDs`.
struct NumberedEnds {
    std::vector<FrontendAggregationStore::RowIdentity> identities;
    std::vector<std::string> hiddenIDs;
    std::vector<GroupEnd> previousGroups;
    std::vector<GroupEnd> currentGroups;
    std::vector<GroupEnd> previousHidden;
    std::vector<GroupEnd> currentHidden;
};

// Gives each identity and each hidden ID the next free index on first sight, and then sums the
// rows by that number. Called for two snapshots with the same maps, it gives a group found in both
// the same number.
void numberSnapshot(const DrainSnapshot& snapshot, StringMap<std::uint32_t>& groupNumbers,
                    StringMap<std::uint32_t>& hiddenNumbers, NumberedEnds& numbered,
                    std::vector<GroupEnd>& groups, std::vector<GroupEnd>& hidden) {
    std::vector<std::uint32_t> groupOfRow;
    groupOfRow.reserve(snapshot.processes.size());
    for (const auto& process : snapshot.processes) {
        auto identity = FrontendAggregationStore::rowIdentity(process);
        // The new number is the count so far: with three identities known, the next new one gets 3
        // and is then pushed to index 3. The map copies the key, so the identity can be moved
        // afterwards.
        const auto [entry, inserted] = groupNumbers.try_emplace(
            identity.identity, static_cast<std::uint32_t>(numbered.identities.size()));
        if (inserted) {
            numbered.identities.push_back(std::move(identity));
        }
        groupOfRow.push_back(entry->second);
    }
    std::vector<std::uint32_t> idOfDrain;
    for (const auto& drain : snapshot.hidden) {
        const auto [entry, inserted] = hiddenNumbers.try_emplace(
            drain.id(), static_cast<std::uint32_t>(numbered.hiddenIDs.size()));
        if (inserted) {
            numbered.hiddenIDs.push_back(entry->first);
        }
        idOfDrain.push_back(entry->second);
    }
    // One scratch vector serves both rules, although groups and hidden drains are numbered
    // separately, because each rule sets its entries back to -1 before it returns.
    std::vector<std::int32_t> place;
    aggregation::sumProcessGroups(
        0, static_cast<std::uint32_t>(snapshot.processes.size()),
        [&](std::uint32_t i) { return groupOfRow[i]; },
        [&](std::uint32_t i) { return factsOf(snapshot.processes[i]); }, place, groups);
    aggregation::lastHiddenByID(
        0, static_cast<std::uint32_t>(snapshot.hidden.size()),
        [&](std::uint32_t i) { return idOfDrain[i]; },
        [&](std::uint32_t i) { return snapshot.hidden[i].drainW; }, place, hidden);
}

// Both snapshots share the two number maps. averageGroups pairs the ends by number alone, so
// separate maps would average unrelated groups.
NumberedEnds numberBoth(const DrainSnapshot& previous, const DrainSnapshot& current) {
    NumberedEnds numbered;
    StringMap<std::uint32_t> groupNumbers;
    StringMap<std::uint32_t> hiddenNumbers;
    numberSnapshot(previous, groupNumbers, hiddenNumbers, numbered, numbered.previousGroups,
                   numbered.previousHidden);
    numberSnapshot(current, groupNumbers, hiddenNumbers, numbered, numbered.currentGroups,
                   numbered.currentHidden);
    return numbered;
}

// The segment between two snapshots whose groups and hidden drains are numbered: the rules'
// means, with the rows that stand for them. `segment` may hold the last interval's: its rows are
// updated in place and those of groups no longer in it removed (`held` lists the group and
// hidden numbers it holds, and is updated).
using aggregation::HeldRows;

// Both ends must use the same numbering, and the numbers in `held` must still mean what they meant
// when they were listed, since stale rows are erased by looking their keys up again. `place` must
// hold -1 throughout on entry and does so again on return. Processes are finished before the
// hidden drains, because `means` is overwritten for the second half.
template <typename IdentityOf, typename HiddenIDOf, typename HeldIdentityOf>
void fillSegment(const DrainSnapshot& previous, const std::vector<GroupEnd>& gp,
                 const std::vector<GroupEnd>& hp, const DrainSnapshot& current,
                 const std::vector<GroupEnd>& gc, const std::vector<GroupEnd>& hc,
                 IdentityOf&& identityOf, HiddenIDOf&& hiddenIDOf, HeldIdentityOf&& heldIdentityOf,
                 std::vector<std::int32_t>& place, std::vector<aggregation::GroupMean>& means,
                 AveragedSegment& segment, HeldRows& held) {
    const auto header = aggregation::averageHeader(previous, current);
    segment.totalDischargeW = header.totalDischargeW;
    segment.components = header.components;
    segment.unattributedW = header.unattributedW;
    segment.onBatteryPower = header.onBatteryPower;
    segment.batteryLevelPercent = header.batteryLevelPercent;

    // Removes what `held` lists and `means` does not.
    const auto dropStale = [&](std::vector<std::uint32_t>& kept, auto& map, auto&& keyOf) {
        for (const auto& mean : means) {
            if (place.size() <= mean.group) {
                place.resize(mean.group + 1, -1);
            }
            place[mean.group] = 0;
        }
        for (const auto g : kept) {
            if (g >= place.size() || place[g] < 0) {
                map.erase(keyOf(g));
            }
        }
        kept.clear();
        for (const auto& mean : means) {
            place[mean.group] = -1;
            kept.push_back(mean.group);
        }
    };

    aggregation::averageGroups(gp, gc, place, means);
    // Runs after averageGroups, whose means it reads, and before the loop that fills the map, so
    // that rows that stay keep their storage.
    dropStale(held.groups, segment.processes,
              [&](std::uint32_t g) -> const std::string& { return identityOf(g).identity; });
    for (const auto& mean : means) {
        const auto& identity = identityOf(mean.group);
        // The later snapshot's row is preferred. A group without one comes from the previous
        // snapshot, so previousRow is set whenever currentRow is not.
        const ProcessDrain& base = mean.currentRow ? current.processes[*mean.currentRow]
                                                   : previous.processes[*mean.previousRow];
        auto& entry = segment.processes[identity.identity];
        aggregation::assignRepresentativeRow(entry.representative, base, identity.name, mean.watts);
        // Replaces the share copied from the base row by the mean of the two representative rows'
        // shares. A missing end counts as 0: a group that is new with a share of 0.4 gets 0.2.
        entry.representative.energyShare = aggregation::averageOf(
            mean.previousRow ? previous.processes[*mean.previousRow].energyShare : 0.0,
            mean.currentRow ? current.processes[*mean.currentRow].energyShare : 0.0);
        entry.averageWatts = mean.watts;
        // A row kept from the last interval already has its identity, so the lookup is made for
        // new entries and for those whose lookup gave nothing before.
        if (!entry.identity) {
            entry.identity = heldIdentityOf(identity.identity);
        }
    }

    aggregation::averageGroups(hp, hc, place, means);
    dropStale(held.hidden, segment.hidden,
              [&](std::uint32_t h) -> const std::string& { return hiddenIDOf(h); });
    for (const auto& mean : means) {
        const HiddenDrain& base =
            mean.currentRow ? current.hidden[*mean.currentRow] : previous.hidden[*mean.previousRow];
        auto& entry = segment.hidden[hiddenIDOf(mean.group)];
        // The hidden drain is copied whole, so its own drainW remains that of one snapshot; the
        // mean over the interval is in averageWatts.
        entry.representative = base;
        entry.averageWatts = mean.watts;
    }
}

} // namespace

// Groups a single snapshot: the watts are the sums of its rows, with no averaging against another
// end. The shared identity stays empty, since no store is involved.
StringMap<AveragedProcess>
FrontendAggregationStore::groupedProcesses(const DrainSnapshot& snapshot) {
    NumberedEnds numbered;
    StringMap<std::uint32_t> groupNumbers;
    StringMap<std::uint32_t> hiddenNumbers;
    numberSnapshot(snapshot, groupNumbers, hiddenNumbers, numbered, numbered.currentGroups,
                   numbered.currentHidden);
    StringMap<AveragedProcess> groups;
    for (const auto& group : numbered.currentGroups) {
        const auto& identity = numbered.identities[group.group];
        groups.emplace(identity.identity,
                       AveragedProcess{aggregation::representativeRow(snapshot.processes[group.row],
                                                                      identity.name, group.watts),
                                       group.watts, SharedIdentity()});
    }
    return groups;
}

StringMap<AveragedHidden> FrontendAggregationStore::groupedHidden(const DrainSnapshot& snapshot) {
    StringMap<AveragedHidden> groups;
    for (const auto& hidden : snapshot.hidden) {
        // A later drain with the same ID replaces the earlier one and its watts are not added,
        // which is the rule lastHiddenByID follows.
        groups.insert_or_assign(hidden.id(), AveragedHidden{hidden, hidden.drainW});
    }
    return groups;
}

// Numbers both snapshots afresh and fills an empty segment, so nothing depends on earlier calls.
// The elapsed time is not looked at here; the result is mean power, not energy.
AveragedSegment FrontendAggregationStore::makeAveragedSegment(const DrainSnapshot& previous,
                                                              const DrainSnapshot& current) {
    const auto numbered = numberBoth(previous, current);
    std::vector<std::int32_t> place;
    std::vector<aggregation::GroupMean> means;
    AveragedSegment segment;
    HeldRows held;
    fillSegment(
        previous, numbered.previousGroups, numbered.previousHidden, current, numbered.currentGroups,
        numbered.currentHidden,
        [&](std::uint32_t g) -> const RowIdentity& { return numbered.identities[g]; },
        [&](std::uint32_t h) -> const std::string& { return numbered.hiddenIDs[h]; },
        [](const std::string&) { return SharedIdentity(); }, place, means, segment, held);
    return segment;
}

// --- Row numbering --------------------------------------------------------------------------

namespace {

// How many ingests pass between two sweeps of what no longer occurs.
constexpr std::uint64_t kSweepCycles = 256;

} // namespace

// Finds the number of a text or hands one out, and stamps it with the current cycle in either
// case. `seen` has one entry per number ever in use, so its size is the next new number; `make`
// fills the caller's table at that number.
std::uint32_t FrontendAggregationStore::RowNumbering::number(StringMap<std::uint32_t>& numbers,
                                                             std::vector<std::uint64_t>& seen,
                                                             std::vector<std::uint32_t>& free,
                                                             std::string_view text,
                                                             const auto& make) {
    if (const auto found = numbers.find(text); found != numbers.end()) {
        seen[found->second] = cycle_;
        return found->second;
    }
    std::uint32_t n = 0;
    // Freed numbers go first, which keeps the tables indexed by number short. After a sweep the
    // lowest free number is at the back.
    if (!free.empty()) {
        n = free.back();
        free.pop_back();
    } else {
        n = static_cast<std::uint32_t>(seen.size());
        seen.push_back(0);
    }
    // Without this stamp a number just handed out would look unused to the next sweep.
    seen[n] = cycle_;
    // Before make(), which may take the text's storage.
    numbers.emplace(std::string(text), n);
    make(n);
    return n;
}

// Remembers the group of each pid, so that a process that has not changed costs a few comparisons
// and not a new name and identity. `named` reports whether the row is named without a naming
// window, from the same cache.
std::uint32_t FrontendAggregationStore::RowNumbering::processGroup(const ProcessDrain& process,
                                                                   bool& named) {
    auto& cached = byPID_[process.pid];
    // A pid can pass to another program and a row's names can change, so the compared fields must
    // all match before the cached number is used. An entry whose `seen` is 0 is not taken as a
    // match, and the bound on the group keeps the index below within the table.
    const bool same = cached.seen != 0 && cached.name == process.name &&
                      cached.bundleID == process.bundleID &&
                      cached.displayName == process.displayName &&
                      cached.canonicalName == process.canonicalName &&
                      cached.processGroupKey == process.processGroupKey &&
                      cached.parentPID == process.parentPID && cached.group < groupSeen_.size();
    if (same) {
        // Both stamps are renewed together. A pid entry that survives a sweep therefore still
        // points to a group that survived it.
        groupSeen_[cached.group] = cycle_;
        cached.seen = cycle_;
        named = cached.named;
        return cached.group;
    }
    auto identity = rowIdentity(process);
    const std::uint32_t group =
        number(groupNumbers_, groupSeen_, freeGroups_, identity.identity, [&](std::uint32_t n) {
            if (groups_.size() <= n) {
                groups_.resize(n + 1);
            }
            // A fresh NumberedGroup also drops the pool identity remembered for the number's
            // former group, which would otherwise be used for this one.
            groups_[n] = std::make_unique<NumberedGroup>(NumberedGroup{std::move(identity), {}});
        });
    cached = CachedProcess{process.name,
                           process.bundleID,
                           process.displayName,
                           process.canonicalName,
                           process.processGroupKey,
                           process.parentPID,
                           group,
                           cycle_,
                           namedWithoutWindow(process)};
    named = cached.named;
    return group;
}

std::uint32_t FrontendAggregationStore::RowNumbering::hiddenID(const HiddenDrain& hidden) {
    const std::string id = hidden.id();
    // Hidden drains have no cache by pid: the ID text is built on each call and looked up. The
    // callback copies it, so the map and the table each hold their own string.
    return number(hiddenNumbers_, hiddenSeen_, freeHidden_, id, [&](std::uint32_t n) {
        if (hiddenIDs_.size() <= n) {
            hiddenIDs_.resize(n + 1);
        }
        hiddenIDs_[n] = id;
    });
}

namespace {

// Gives up the highest numbers while no one holds them, and the room the tables indexed by number
// kept for them: after a burst of processes the numbers reach thousands, and a freed number is
// otherwise reused only by a new group. `free` lists the numbers no one holds; the lowest is taken
// next, which keeps the numbers in use low.
template <typename... Tables>
void giveUpHighestNumbers(std::vector<std::uint32_t>& free, std::vector<std::uint64_t>& seen,
                          Tables&... tables) {
    // Highest first, so that the numbers at the end of the tables come first. With ten numbers and
    // 7, 3, 9 and 8 free, the order is 9, 8, 7, 3; the first three are given up, the size becomes
    // 7 and 3 stays free.
    std::sort(free.begin(), free.end(), std::greater<>());
    std::size_t size = seen.size();
    std::size_t highest = 0;
    while (highest < free.size() && free[highest] + 1 == size) {
        --size;
        ++highest;
    }
    free.erase(free.begin(), free.begin() + static_cast<std::ptrdiff_t>(highest));
    // Cuts `seen` and the tables to the same size, since a number is an index into each of them.
    // The numbers cut off are held by no one, so no index in use moves.
    seen.resize(size);
    (tables.resize(size), ...);
    shrinkSpareCapacity(free);
    shrinkSpareCapacity(seen);
    (shrinkSpareCapacity(tables), ...);
}

} // namespace

// Closes an ingest and, every kSweepCycles ingests or once a burst has ended, forgets the
// processes, groups and hidden IDs that have stopped occurring. `liveRows` is the process count of
// the snapshot just taken in.
void FrontendAggregationStore::RowNumbering::endCycle(std::size_t liveRows) {
    ++cycle_;
    // After a burst of processes has ended, at once rather than minutes later.
    const bool burstEnded = farBeyond(byPID_.size(), liveRows);
    if (cycle_ % kSweepCycles != 0 && !burstEnded) {
        return;
    }
    // Kept: what the last two ingests met (the newest snapshot's rows among them).
    const std::uint64_t keptFrom = cycle_ - 2;
    std::erase_if(byPID_, [&](const auto& entry) { return entry.second.seen < keptFrom; });
    // Frees the group's entry and its number in the same step as the map entry, so that a number
    // is either in the map or in the free list.
    std::erase_if(groupNumbers_, [&](const auto& entry) {
        if (groupSeen_[entry.second] >= keptFrom) {
            return false;
        }
        groups_[entry.second].reset();
        freeGroups_.push_back(entry.second);
        return true;
    });
    std::erase_if(hiddenNumbers_, [&](const auto& entry) {
        if (hiddenSeen_[entry.second] >= keptFrom) {
            return false;
        }
        // Swapped out, not cleared: a cleared string keeps its storage.
        std::string().swap(hiddenIDs_[entry.second]);
        freeHidden_.push_back(entry.second);
        return true;
    });
    giveUpHighestNumbers(freeGroups_, groupSeen_, groups_);
    giveUpHighestNumbers(freeHidden_, hiddenSeen_, hiddenIDs_);
    if (burstEnded) {
        // The tables' buckets stay at their largest otherwise.
        byPID_.rehash(0);
        groupNumbers_.rehash(0);
    }
}

// The cycle count starts over along with the numbers, so whatever is held by number must be
// dropped too, as reset does with the segment.
void FrontendAggregationStore::RowNumbering::clear() {
    *this = RowNumbering{};
}

// --- Store ----------------------------------------------------------------------------------

std::array<FrontendAggregationStore::RangeState, 4> FrontendAggregationStore::emptyRanges() {
    // The four ranges share one pool, so a row interned once serves them all, and
    // rangeStates_[0].representatives_ stands for the pool of every range.
    auto pool = std::make_shared<RepresentativePool>();
    // The order must follow the values of RangeKey, because the readers index this array with the
    // key cast to a number.
    return {RangeState(RangeKey::hour1, pool), RangeState(RangeKey::hour8, pool),
            RangeState(RangeKey::day1, pool), RangeState(RangeKey::day7, pool)};
}

FrontendAggregationStore::FrontendAggregationStore() : rangeStates_(emptyRanges()) {}

// Prepares one end of an interval: the number of each row, the groups summed from them and the
// hidden drains by ID. The numbers come from rows_, so they agree with those of the previous end.
void FrontendAggregationStore::numberEnd(End& end) {
    const auto& processes = end.snapshot.processes;
    const auto& hidden = end.snapshot.hidden;
    // The group of each row, found once per row: the rule below asks for rows again.
    releaseSpareCapacity(groupOfRow_, processes.size());
    releaseSpareCapacity(end.groups, processes.size());
    releaseSpareCapacity(end.hidden, hidden.size());
    groupOfRow_.clear();
    // Starts as true, so a snapshot without processes counts as fully named; a single row that
    // needs a naming window turns it off for the whole end.
    end.everyRowNamed = true;
    for (const auto& process : processes) {
        bool named = false;
        groupOfRow_.push_back(rows_.processGroup(process, named));
        end.everyRowNamed = end.everyRowNamed && named;
    }
    aggregation::sumProcessGroups(
        0, static_cast<std::uint32_t>(processes.size()),
        [&](std::uint32_t i) { return groupOfRow_[i]; },
        [&](std::uint32_t i) { return factsOf(processes[i]); }, place_, end.groups);
    aggregation::lastHiddenByID(
        0, static_cast<std::uint32_t>(hidden.size()),
        [&](std::uint32_t i) { return rows_.hiddenID(hidden[i]); },
        [&](std::uint32_t i) { return hidden[i].drainW; }, place_, end.hidden);
}

// Fills segment_ in place and returns a reference to it, which the next call overwrites. Both ends
// must have been through numberEnd under the current numbering.
const AveragedSegment& FrontendAggregationStore::segmentBetween(const End& previous,
                                                                const End& current) {
    // The sum of all four lists is an upper bound for either use of means_, as each mean comes
    // from at least one group at one end.
    releaseSpareCapacity(means_, previous.groups.size() + current.groups.size() +
                                     previous.hidden.size() + current.hidden.size());
    fillSegment(
        previous.snapshot, previous.groups, previous.hidden, current.snapshot, current.groups,
        current.hidden, [&](std::uint32_t g) -> const RowIdentity& { return rows_.identity(g); },
        [&](std::uint32_t h) -> const std::string& { return rows_.hiddenIDText(h); },
        [&](const std::string& identity) {
            return rangeStates_[0].representatives_->identity(identity);
        },
        place_, means_, segment_, segmentRows_);
    return segment_;
}

// The common path of live ingest, reset and restore; mutex_ must be held. The numbering is done
// first, then the interval is added to the ranges, and last the new end takes the place of the old
// one, which the averaging still needs.
void FrontendAggregationStore::ingestLocked(const DrainSnapshot& snapshot) {
    releaseSpareCapacity(next_.snapshot.processes, snapshot.processes.size());
    next_.snapshot = snapshot;
    numberEnd(next_);
    if (last_) {
        const double dt = snapshot.timestamp.secondsSince(last_->snapshot.timestamp);
        // Energy needs an interval of positive length. A snapshot with the same or an earlier time
        // than the last adds none, but it still becomes the end that the next one is measured
        // from.
        if (dt > 0.0) {
            const auto& segment = segmentBetween(*last_, next_);
            // After a long gap, at most the last kMaxIntervalSeconds before this snapshot are
            // credited with the mean power; the rest of the gap gets no energy.
            const Date start =
                snapshot.timestamp.addingSeconds(-std::min(dt, aggregation::kMaxIntervalSeconds));
            // Each group's row is found among the held ones once, not once per period.
            auto& pool = *rangeStates_[0].representatives_;
            segmentHeldRows_.clear();
            for (auto& [identity, process] : segment_.processes) {
                // The mark is cleared first because the entry may be kept from the last interval,
                // whose index into segmentHeldRows_ no longer holds.
                process.heldRow = AveragedProcess::kNoRow;
                // A group that drew nothing adds no row to any bucket.
                if (nonNegative(process.averageWatts) > 0.0) {
                    process.heldRow = static_cast<std::uint32_t>(segmentHeldRows_.size());
                    segmentHeldRows_.push_back(pool.intern(process.representative, identity));
                }
            }
            // Each range receives the same segment and the same interned rows, so the periods
            // cannot differ in what an interval contained.
            for (auto& range : rangeStates_) {
                range.integrate(segment, segmentHeldRows_, start, snapshot.timestamp);
            }
            // Rows no bucket took are let go of now, not at the pool's next sweep.
            for (auto& row : segmentHeldRows_) {
                pool.release(row);
            }
            releaseSpareCapacity(segmentHeldRows_, segment_.processes.size());
            segmentHeldRows_.clear();
        } else {
            // The segment's rows are kept by numbers that only the next two ingests keep.
            segment_ = AveragedSegment{};
            segmentRows_ = aggregation::HeldRows{};
        }
    }
    // Runs for the first snapshot and after an interval of no length too, so old buckets leave
    // even when nothing was added.
    for (auto& range : rangeStates_) {
        range.dropBucketsBefore(snapshot.timestamp);
    }
    if (!firstSnapshot_) {
        firstSnapshot_ = snapshot;
    }
    // Comes after the last use of the segment's numbers in this ingest, since the sweep may free
    // numbers and shorten the tables.
    rows_.endCycle(snapshot.processes.size());
    // Scratch indexed by number keeps no room for the numbers given up.
    releaseSpareCapacity(place_, rows_.numberBound());
    // On the first ingest there is no end to trade with, so an empty one is made and next_
    // receives it in the swap.
    if (!last_) {
        last_.emplace();
    }
    // The two ends trade places: the old one's storage serves the next ingest.
    std::swap(*last_, next_);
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

// Finds the pool's identity for a numbered group, trying the cheapest source first: the pointer
// remembered for the number, the last segment, then the pool itself. Returns null when the pool
// has none.
const HeldIdentity* FrontendAggregationStore::heldIdentityOfGroup(std::uint32_t group) {
    auto& known = rows_.poolIdentity(group);
    if (known.held) {
        return known.held.get();
    }
    const std::string& identity = rows_.identity(group).identity;
    // A group that drew power in the last segment has its identity there.
    if (const auto found = segment_.processes.find(identity);
        found != segment_.processes.end() && found->second.identity) {
        known.held = found->second.identity;
        return known.held.get();
    }
    const auto& pool = *rangeStates_[0].representatives_;
    // A failed search is not repeated until the pool has made another identity. With 41 made, the
    // mark is 42 and matches for as long as the count stays at 41; at 42 made the comparison is
    // with 43, and the pool is searched again. The added one keeps a mark of 0 from matching.
    if (known.missingUntilMade == pool.identitiesMade() + 1) {
        return nullptr;
    }
    if (const SharedIdentity* found = pool.findIdentity(identity)) {
        known.held = *found;
        return known.held.get();
    }
    known.missingUntilMade = pool.identitiesMade() + 1;
    return nullptr;
}

// Gives the hour's total for all rows, but the energy of single rows just for the groups in the
// last snapshot, which spares a walk over the whole hour.
FrontendHourSummary FrontendAggregationStore::hourSummaryShowingLast() {
    const auto& hour = rangeStates_[0];
    // A row that needs a naming window may be looked up under an identity other than the one
    // numbered here, so a single such row calls for the complete summary.
    if (!last_ || !last_->everyRowNamed) {
        return hour.hourSummary();
    }
    FrontendHourSummary summary;
    summary.totalWh = nonNegative(hour.rollingTotalWh());
    summary.processWhByRowIdentity.reserve(last_->groups.size());
    // The snapshot's groups, numbered by this ingest, are one per identity. The last segment
    // holds each one's identity; the hour's thousands of others are not searched.
    for (const auto& group : last_->groups) {
        const HeldIdentity* held = heldIdentityOfGroup(group.group);
        if (held == nullptr) {
            continue;
        }
        const auto* total = hour.hourTotalOf(*held);
        // Totals at or below the floor are left out, as are groups the hour does not know; a
        // reader finds no entry for them, not a zero.
        if (total != nullptr && total->wh > aggregation::kRunningTotalFloorWh) {
            summary.processWhByRowIdentity.emplace(rows_.identity(group.group).identity, total->wh);
        }
    }
    return summary;
}

FrontendHourSummary FrontendAggregationStore::ingestShowing(const DrainSnapshot& snapshot) {
    std::lock_guard lock(mutex_);
    // Ingest and summary share one hold of the lock, so the summary belongs to this snapshot and
    // not to one that another thread took in between.
    ingestLocked(snapshot);
    return hourSummaryShowingLast();
}

std::optional<FrontendHourSummary>
FrontendAggregationStore::tryIngest(const DrainSnapshot& snapshot) {
    // Does not wait. An empty result means the snapshot was not taken in; the next ingest then
    // measures from the last one that was, so the interval is bridged up to the cap.
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        return std::nullopt;
    }
    ingestLocked(snapshot);
    return hourSummaryShowingLast();
}

// Rebuilds the store from the given snapshots through the same path as live ones, and holds the
// lock throughout, so no reader sees a half-filled store. An empty list leaves it without buckets
// or snapshots.
void FrontendAggregationStore::reset(const std::vector<DrainSnapshot>& snapshots) {
    std::vector<const DrainSnapshot*> ordered;
    ordered.reserve(snapshots.size());
    for (const auto& snapshot : snapshots) {
        ordered.push_back(&snapshot);
    }
    // The order matters because an interval that runs backwards adds no energy. Sorting pointers
    // before the lock copies no snapshot and keeps the lock time shorter.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const DrainSnapshot* a, const DrainSnapshot* b) {
                         return aggregation::earlier(a->timestamp, b->timestamp);
                     });
    std::lock_guard lock(mutex_);
    // New ranges come with a new pool, so rows interned for the old buckets are not carried over.
    rangeStates_ = emptyRanges();
    last_.reset();
    firstSnapshot_.reset();
    // The segment's rows are kept by numbers the numbering forgets here.
    segment_ = AveragedSegment{};
    segmentRows_ = aggregation::HeldRows{};
    rows_.clear();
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
    // A period that matches no range gives an empty list, and the lock is not taken for it.
    if (!key) {
        return {};
    }
    std::lock_guard lock(mutex_);
    // The anchor is the time of the last snapshot, not the clock, and it is empty while nothing
    // has been ingested.
    const auto anchor = last_ ? std::optional<Date>(last_->snapshot.timestamp) : std::nullopt;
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
    // Read under the same lock as the buckets, so that anchor and buckets belong to the same
    // ingest.
    const auto anchor = last_ ? std::optional<Date>(last_->snapshot.timestamp) : std::nullopt;
    return rangeStates_[static_cast<std::size_t>(*key)].syntheticBuckets(anchor, fallbackSnapshot);
}

FrontendAggregationStore::RangeState FrontendAggregationStore::rangeState(RangeKey key) const {
    std::lock_guard lock(mutex_);
    return rangeStates_[static_cast<std::size_t>(key)];
}

std::size_t FrontendAggregationStore::heldRowCount() const {
    std::lock_guard lock(mutex_);
    // One pool serves all four ranges, so its size already covers them; adding up over the ranges
    // would count it four times.
    return rangeStates_[0].representatives_->size();
}

std::optional<DrainSnapshot> FrontendAggregationStore::lastSnapshot() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, because the stored end is swapped away and overwritten by later ingests.
    return last_ ? std::optional<DrainSnapshot>(last_->snapshot) : std::nullopt;
}

} // namespace voltaro
