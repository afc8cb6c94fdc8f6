// The count of stored rows behind the aggregation's data: a page of the history read compactly,
// its intervals averaged by the same rules as live ingest, each group's energy summed per bucket
// before it joins the bucket.

#include "sampling/frontend_aggregation_internal.h"

#include "naming/name_text.h"

#include <algorithm>
#include <utility>

namespace voltaro {
// Named rather than file-local: the count's class, which the store's header declares, holds them.
namespace aggregation::stored {

// One group's energy in one bucket, summed over a page before it joins the bucket, and the rows
// the bucket would keep for it: the newest of the slices that were the bucket's newest data, else
// the newest of the others (as the page's intervals ingested one by one would leave them).
struct PendingRow {
    double wh = 0.0;
    // Page row (process or hidden index).
    std::int64_t latest = -1;
    std::int64_t other = -1;

    bool touched() const { return wh != 0.0 || latest >= 0 || other >= 0; }

    void add(double e, bool isLatest, std::int64_t row) {
        wh += e;
        (isLatest ? latest : other) = row;
    }
};

// The groups of one range's bucket slot while a page is added; `bucketStart` is the bucket they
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

// A group's mean power over one interval, with the page row that stands for it and its share.
struct PageMean {
    std::uint32_t key = 0;
    std::uint32_t row = 0;
    double watts = 0.0;
};

// A page snapshot's groups and hidden drains, numbered by the count.
struct PageEnd {
    std::vector<GroupEnd> groups;
    std::vector<GroupEnd> hidden;
};

} // namespace aggregation::stored

using aggregation::GroupMean;
using aggregation::stored::PageEnd;
using aggregation::stored::PageMean;
using aggregation::stored::PendingRow;
using aggregation::stored::PendingSlot;

class FrontendAggregationStore::StoredPageCount {
public:
    StoredPageCount(FrontendAggregationStore& store, const AggregationPage& page,
                    const SourceFlagsLookup& flagsOf)
        : store_(store), page_(page), flagsOf_(flagsOf), groupOfNames_(page.names.size(), -1) {
        for (std::size_t r = 0; r < store_.rangeStates_.size(); ++r) {
            pending_[r].resize(store_.rangeStates_[r].buckets_.size());
        }
    }

    // Adds the page's snapshots `ordered` (indices in time order, all older than the store's
    // data), then the interval up to that data.
    void run(const std::vector<std::uint32_t>& ordered) {
        newest_ = store_.last_->snapshot.timestamp;
        PageEnd previous;
        PageEnd current;
        endOf(page_.snapshots[ordered.front()], previous);
        for (std::size_t k = 1; k < ordered.size(); ++k) {
            endOf(page_.snapshots[ordered[k]], current);
            addInterval(page_.snapshots[ordered[k - 1]], previous, page_.snapshots[ordered[k]],
                        current);
            std::swap(previous, current);
        }
        const auto& newestRow = page_.snapshots[ordered.back()];
        const auto& oldestRow = page_.snapshots[ordered.front()];
        lookUpFlags(newestRow, oldestRow);
        joinSums();
        joinNewerData(newestRow);
        store_.firstSnapshot_ =
            ordered.size() == 1 ? wholeSnapshot(newestRow) : wholeSnapshot(oldestRow);
    }

private:
    // The row identity of a page row, found once per distinct set of names where the names alone
    // decide it.
    std::uint32_t groupOf(const AggregationPage::Process& row) {
        const ProcessDrain& names = page_.names[row.names];
        const bool byNames = names.canonicalName && !nametext::isBlank(*names.canonicalName);
        if (byNames && groupOfNames_[row.names] >= 0) {
            return static_cast<std::uint32_t>(groupOfNames_[row.names]);
        }
        ProcessDrain probe = names;
        probe.pid = row.pid;
        probe.parentPID = row.parentPID;
        auto identity = rowIdentity(probe);
        const auto [entry, inserted] = groupByIdentity_.try_emplace(
            identity.identity, static_cast<std::uint32_t>(groups_.size()));
        if (inserted) {
            groups_.push_back(std::move(identity));
        }
        if (byNames) {
            groupOfNames_[row.names] = entry->second;
        }
        return entry->second;
    }

    std::uint32_t hiddenIDOf(std::uint32_t row) {
        const auto [entry, inserted] = hiddenByID_.try_emplace(
            page_.hidden[row].id(), static_cast<std::uint32_t>(hiddenIDs_.size()));
        if (inserted) {
            hiddenIDs_.push_back(entry->first);
        }
        return entry->second;
    }

    void endOf(const AggregationPage::Snapshot& s, PageEnd& end) {
        aggregation::sumProcessGroups(
            s.firstProcess, s.processCount,
            [&](std::uint32_t i) { return groupOf(page_.processes[i]); },
            [&](std::uint32_t i) {
                const auto& row = page_.processes[i];
                return aggregation::RowFacts{page_.names[row.names].bundleID.has_value(),
                                             row.drainW, row.pid};
            },
            place_, end.groups);
        aggregation::lastHiddenByID(
            s.firstHidden, s.hiddenCount, [&](std::uint32_t i) { return hiddenIDOf(i); },
            [&](std::uint32_t i) { return page_.hidden[i].drainW; }, place_, end.hidden);
    }

    void addInterval(const AggregationPage::Snapshot& previous, const PageEnd& pe,
                     const AggregationPage::Snapshot& current, const PageEnd& ce) {
        const double dt = current.timestamp.secondsSince(previous.timestamp);
        if (!(dt > 0.0)) {
            return;
        }
        aggregation::averageGroups(pe.groups, ce.groups, place_, means_);
        processMeans_.clear();
        for (const auto& mean : means_) {
            processMeans_.push_back(PageMean{mean.group, mean.baseRow(), mean.watts});
        }
        aggregation::averageGroups(pe.hidden, ce.hidden, place_, means_);
        hiddenMeans_.clear();
        for (const auto& mean : means_) {
            hiddenMeans_.push_back(PageMean{mean.group, mean.baseRow(), mean.watts});
        }

        const auto header = aggregation::averageHeader(previous, current);
        const Date start =
            current.timestamp.addingSeconds(-std::min(dt, aggregation::kMaxIntervalSeconds));
        for (std::size_t r = 0; r < store_.rangeStates_.size(); ++r) {
            store_.rangeStates_[r].integrateSlices(
                header, start, current.timestamp, newest_,
                [&](std::size_t slot, Bucket& bucket, double h, bool latest) {
                    addSlice(r, slot, bucket, h, latest);
                });
        }
    }

    // Each group's energy of one slice, held for the bucket it was made for.
    void addSlice(std::size_t r, std::size_t slot, const Bucket& bucket, double h, bool latest) {
        auto& held = pending_[r][slot];
        const double bucketStart = bucket.bucketStart->unixSeconds();
        if (!held.bucketStart || *held.bucketStart != bucketStart) {
            if (!held.bucketStart) {
                touchedSlots_[r].push_back(slot);
            }
            held.clear();
            held.bucketStart = bucketStart;
        }
        if (held.processes.size() < groups_.size()) {
            held.processes.resize(groups_.size());
        }
        if (held.hidden.size() < hiddenIDs_.size()) {
            held.hidden.resize(hiddenIDs_.size());
        }
        addMeans(processMeans_, h, latest, held.processes, held.touchedProcesses);
        addMeans(hiddenMeans_, h, latest, held.hidden, held.touchedHidden);
    }

    static void addMeans(const std::vector<PageMean>& means, double h, bool latest,
                         std::vector<PendingRow>& rows, std::vector<std::uint32_t>& touched) {
        for (const auto& mean : means) {
            const double e = h * mean.watts;
            if (!(e > 0.0)) {
                continue;
            }
            auto& row = rows[mean.key];
            if (!row.touched()) {
                touched.push_back(mean.key);
            }
            row.add(e, latest, mean.row);
        }
    }

    // The process rows the store keeps (the representatives, and those of the newest and the
    // oldest page rows) whose flags the page did not read, looked up at once.
    void lookUpFlags(const AggregationPage::Snapshot& newestRow,
                     const AggregationPage::Snapshot& oldestRow) {
        std::vector<std::uint32_t> kept;
        for (std::size_t r = 0; r < pending_.size(); ++r) {
            for (const auto slot : touchedSlots_[r]) {
                const auto& held = pending_[r][slot];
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
        for (const auto* s : {&newestRow, &oldestRow}) {
            for (std::uint32_t i = s->firstProcess; i < s->firstProcess + s->processCount; ++i) {
                kept.push_back(i);
            }
        }
        std::sort(kept.begin(), kept.end());
        kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
        std::vector<ProcessRowKey> unread;
        // The page's rows are stored snapshot by snapshot: each unread row's snapshot is found
        // walking both in order.
        std::size_t s = 0;
        for (const auto i : kept) {
            if (page_.processes[i].flags) {
                continue;
            }
            while (s + 1 < page_.snapshots.size() &&
                   !(i >= page_.snapshots[s].firstProcess &&
                     i < page_.snapshots[s].firstProcess + page_.snapshots[s].processCount)) {
                ++s;
            }
            unread.push_back(ProcessRowKey{page_.snapshots[s].id, page_.processes[i].pid,
                                           page_.names[page_.processes[i].names].name});
            unreadRows_.push_back(i);
        }
        lookedUp_ = unread.empty() || !flagsOf_ ? std::vector<std::vector<std::string>>()
                                                : flagsOf_(unread);
        lookedUp_.resize(unread.size());
    }

    std::vector<std::string> flagsOfRow(std::uint32_t i) const {
        const auto& process = page_.processes[i];
        if (process.flags) {
            return page_.flagLists[*process.flags];
        }
        const auto at = std::lower_bound(unreadRows_.begin(), unreadRows_.end(), i);
        return at != unreadRows_.end() && *at == i
                   ? lookedUp_[static_cast<std::size_t>(at - unreadRows_.begin())]
                   : std::vector<std::string>{};
    }

    ProcessDrain wholeRow(std::uint32_t i) const {
        const auto& process = page_.processes[i];
        ProcessDrain row = page_.names[process.names];
        row.pid = process.pid;
        row.parentPID = process.parentPID;
        row.drainW = process.drainW;
        row.energyShare = process.energyShare;
        row.sourceFlags = flagsOfRow(i);
        return row;
    }

    DrainSnapshot wholeSnapshot(const AggregationPage::Snapshot& s) const {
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
        snapshot.hidden.assign(page_.hidden.begin() + s.firstHidden,
                               page_.hidden.begin() + s.firstHidden + s.hiddenCount);
        return snapshot;
    }

    // The page's sums join their buckets, where the bucket is still the one they were made for.
    void joinSums() {
        for (std::size_t r = 0; r < pending_.size(); ++r) {
            auto& range = store_.rangeStates_[r];
            for (const auto slot : touchedSlots_[r]) {
                const auto& held = pending_[r][slot];
                auto& bucket = range.buckets_[slot];
                if (!bucket.bucketStart || bucket.bucketStart->unixSeconds() != *held.bucketStart) {
                    continue;
                }
                for (const auto g : held.touchedProcesses) {
                    joinProcess(range, bucket, groups_[g], held.processes[g]);
                }
                for (const auto h : held.touchedHidden) {
                    joinHidden(bucket, hiddenIDs_[h], held.hidden[h]);
                }
            }
        }
    }

    void joinProcess(RangeState& range, Bucket& bucket, const RowIdentity& group,
                     const PendingRow& row) const {
        // Every row of the page that adds energy names the row that stands for it.
        if (!(row.wh > 0.0)) {
            return;
        }
        const bool latest = row.latest >= 0;
        // The pool keeps no watts: the bucket's energy gives them.
        range.addProcessEnergy(
            bucket, range.representatives_->identity(group.identity), row.wh, latest, [&] {
                return range.representatives_->intern(
                    aggregation::representativeRow(
                        wholeRow(static_cast<std::uint32_t>(latest ? row.latest : row.other)),
                        group.name, 0.0),
                    group.identity);
            });
    }

    void joinHidden(Bucket& bucket, const std::string& id, const PendingRow& row) const {
        if (row.wh > 0.0) {
            bucket.hiddenWhByID[id] += row.wh;
        }
        if (row.latest >= 0) {
            bucket.representativeHiddenByID.insert_or_assign(
                id, page_.hidden[static_cast<std::size_t>(row.latest)]);
        } else if (row.other >= 0) {
            bucket.representativeHiddenByID.try_emplace(
                id, page_.hidden[static_cast<std::size_t>(row.other)]);
        }
    }

    // The interval from the page's newest row up to the data the store held before the page.
    void joinNewerData(const AggregationPage::Snapshot& newestRow) {
        const DrainSnapshot joining = wholeSnapshot(newestRow);
        const DrainSnapshot& first = *store_.firstSnapshot_;
        const double dt = first.timestamp.secondsSince(joining.timestamp);
        if (!(dt > 0.0)) {
            return;
        }
        const auto segment = makeAveragedSegment(joining, first);
        const Date start =
            first.timestamp.addingSeconds(-std::min(dt, aggregation::kMaxIntervalSeconds));
        for (auto& range : store_.rangeStates_) {
            range.integrate(segment, start, first.timestamp, newest_);
        }
    }

    FrontendAggregationStore& store_;
    const AggregationPage& page_;
    const SourceFlagsLookup& flagsOf_;
    Date newest_;

    std::vector<RowIdentity> groups_;
    StringMap<std::uint32_t> groupByIdentity_;
    std::vector<std::int64_t> groupOfNames_;
    std::vector<std::string> hiddenIDs_;
    StringMap<std::uint32_t> hiddenByID_;

    std::vector<std::int32_t> place_;
    std::vector<GroupMean> means_;
    std::vector<PageMean> processMeans_;
    std::vector<PageMean> hiddenMeans_;
    std::array<std::vector<PendingSlot>, 4> pending_;
    std::array<std::vector<std::size_t>, 4> touchedSlots_;

    std::vector<std::uint32_t> unreadRows_;
    std::vector<std::vector<std::string>> lookedUp_;
};

void FrontendAggregationStore::prependOlder(const AggregationPage& page,
                                            std::optional<Date> expectedCoverageStart,
                                            const SourceFlagsLookup& flagsOf) {
    std::lock_guard lock(mutex_);
    if (!firstSnapshot_ || !last_ ||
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
        return aggregation::earlier(page.snapshots[a].timestamp, page.snapshots[b].timestamp);
    });
    StoredPageCount(*this, page, flagsOf).run(ordered);
}

} // namespace voltaro
