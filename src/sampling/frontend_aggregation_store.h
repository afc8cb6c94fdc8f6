#pragma once

#include "core/aggregation_page.h"
#include "core/date.h"
#include "core/drain_snapshot.h"
#include "core/graph_types.h"
#include "naming/process_presentation_context.h"
#include "sampling/aggregation_memory.h"
#include "sampling/frontend_aggregation_rules.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace voltaro {

// The last hour's energy figures.
struct FrontendHourSummary {
    double totalWh = 0.0;
    // Keyed by each row's identity (FrontendAggregationStore::rowIdentity), so that rows that
    // share a name keep their own energy. Every row of the hour, or, handed out with an ingest,
    // the rows the ingested snapshot can look up (see tryIngest).
    StringMap<double> processWhByRowIdentity;

    static const FrontendHourSummary& empty();

    friend bool operator==(const FrontendHourSummary&, const FrontendHourSummary&) = default;
};

// The four rolling periods of the store.
enum class RangeKey { hour1, hour8, day1, day7 };

// The key of a period whose whole seconds are 3600, 28800, 86400 or 604800; else none.
std::optional<RangeKey> rangeKeyForPeriod(const GraphPeriodSpec& period);

// A row identity held once, however many buckets of however many periods count its group, with
// its hash: an aged program's periods hold thousands of groups that have ended.
// Its text follows it in the same block.
class HeldIdentity : public HeldCount {
public:
    static Held<HeldIdentity> make(std::string_view text);
    static void destroy(const HeldIdentity* identity) noexcept;

    std::string_view text() const noexcept {
        return {reinterpret_cast<const char*>(this + 1), size_};
    }
    std::size_t hash() const noexcept { return hash_; }

    // Where the store's hour keeps the identity's running total, so that a cycle finds it
    // without a lookup among the hour's thousands; kNoHourSlot while it has none. Only the
    // store's own hour, under the store's lock, uses it.
    static constexpr std::uint32_t kNoHourSlot = 0xffffffffu;
    std::uint32_t hourSlot() const noexcept { return hourSlot_; }
    void setHourSlot(std::uint32_t slot) const noexcept { hourSlot_ = slot; }

private:
    HeldIdentity(std::uint32_t size, std::size_t hash) : size_(size), hash_(hash) {}

    std::uint32_t size_;
    mutable std::uint32_t hourSlot_ = kNoHourSlot;
    std::size_t hash_;
};
using SharedIdentity = Held<HeldIdentity>;

struct SharedIdentityHash {
    using is_transparent = void;
    std::size_t operator()(const SharedIdentity& identity) const noexcept {
        return identity->hash();
    }
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};

struct SharedIdentityEqual {
    using is_transparent = void;
    bool operator()(const SharedIdentity& a, const SharedIdentity& b) const noexcept {
        return a == b || a->text() == b->text();
    }
    bool operator()(const SharedIdentity& a, std::string_view b) const noexcept {
        return a->text() == b;
    }
    bool operator()(std::string_view a, const SharedIdentity& b) const noexcept {
        return a == b->text();
    }
};

// Keyed by a held identity; looked up by the identity's text too.
template <typename Value>
using IdentityMap =
    std::unordered_map<SharedIdentity, Value, SharedIdentityHash, SharedIdentityEqual,
                       AggregationAllocator<std::pair<const SharedIdentity, Value>>>;

// One process group's average power over an interval, keyed by the row's identity.
struct AveragedProcess {
    ProcessDrain representative;
    double averageWatts = 0.0;
    // The identity as the store holds it, where the store made the interval; else the store
    // finds it by the key.
    SharedIdentity identity;
    // Where the store made the interval: the place of the group's held row among the interval's,
    // which the four periods share; else kNoRow.
    static constexpr std::uint32_t kNoRow = 0xffffffffu;
    std::uint32_t heldRow = kNoRow;
};

struct AveragedHidden {
    HiddenDrain representative;
    double averageWatts = 0.0;
};

// The average power of the interval between two snapshots (the mean of its two ends).
struct AveragedSegment {
    double totalDischargeW = 0.0;
    ComponentDrain components;
    double unattributedW = 0.0;
    StringMap<AveragedProcess> processes;
    StringMap<AveragedHidden> hidden;
    bool onBatteryPower = false;
    std::optional<double> batteryLevelPercent;
};

// The energy of the live snapshots over four rolling periods (one hour, eight hours, one day,
// seven days), in memory only. Each period is a fixed ring of time buckets; each pair of
// consecutive snapshots adds the energy of the interval between them (at most its last 60 s) to
// the buckets it covers. Thread-safe: every operation runs whole under the store's lock.
class FrontendAggregationStore {
    // The count of a page of stored rows (prependOlder).
    class StoredPageCount;

public:
    FrontendAggregationStore();

    // Adds the interval since the previous snapshot; the snapshot becomes the new reference.
    void ingest(const DrainSnapshot& snapshot);
    // ingest() followed by the hour's figures as the snapshot's rows are shown: the total, and
    // the energy of each of its rows' identities. Where a row has no name of its own (the
    // visible grouping would name it from other snapshots) every row of the hour is given, as
    // by recentHourSummary(). The rows of processes that ended are never copied otherwise: an
    // hour holds thousands. Waits for the store.
    FrontendHourSummary ingestShowing(const DrainSnapshot& snapshot);
    // ingestShowing(), only if no other operation holds the store: else nothing is done and
    // nullopt returned, for a caller that must not wait.
    std::optional<FrontendHourSummary> tryIngest(const DrainSnapshot& snapshot);
    // Starts over and replays the snapshots in time order (equal times keep their order).
    void reset(const std::vector<DrainSnapshot>& snapshots);
    // The one-hour range's energy, counting only buckets within the hour before the newest
    // snapshot: energy from before a pause is not "the last hour".
    FrontendHourSummary recentHourSummary() const;
    // One averaged snapshot per bucket of the period that holds data and starts within the
    // period before the newest snapshot (else before the fallback's time), oldest first; empty
    // for any other period.
    std::vector<DrainSnapshot> syntheticSnapshots(const GraphPeriodSpec& period,
                                                  const DrainSnapshot& fallbackSnapshot) const;

    // An averaged snapshot with the bucket it stands for: the bucket's start, the seconds of
    // sampled time it holds (its energy is the snapshot's power over those seconds) and the time
    // its data begins. The snapshot stands at the time its data ends.
    struct SyntheticBucket {
        DrainSnapshot snapshot;
        Date bucketStart;
        double coveredSeconds = 0.0;
        Date dataStart;
    };
    // The same snapshots as syntheticSnapshots, each with its bucket.
    std::vector<SyntheticBucket> syntheticBuckets(const GraphPeriodSpec& period,
                                                  const DrainSnapshot& fallbackSnapshot) const;

    // The source flags of stored process rows, each key's in turn.
    using SourceFlagsLookup =
        std::function<std::vector<std::vector<std::string>>(const std::vector<ProcessRowKey>&)>;
    // Adds a page of stored rows older than everything ingested so far (the stored history read
    // back newest page first): the intervals between them and the one up to the oldest snapshot
    // ingested before, by the same rules as ingest. Rows at or after that snapshot are ignored;
    // buckets the ranges no longer keep are not filled. Each group's energy is summed without a
    // row made per interval: only the rows the store keeps (the representatives and the new
    // oldest snapshot) are made, their flags asked of `flagsOf` where the page did not read them.
    // Nothing is done while the store holds nothing, nor when `expectedCoverageStart` is given
    // and the store's data no longer begins there (a reset came between the read and this call).
    void prependOlder(const AggregationPage& page, std::optional<Date> expectedCoverageStart,
                      const SourceFlagsLookup& flagsOf);
    // The time of the oldest snapshot ingested since the last reset: the store's data begins
    // there.
    std::optional<Date> coverageStart() const;

    // The name a row is shown under (as the visible grouping names it: an application row by its
    // canonical name, a row read under a program or process key by its own display name), and
    // the identity made of that name and the row's collector key.
    struct RowIdentity {
        std::string name;
        std::string identity;
    };
    static RowIdentity rowIdentity(const ProcessDrain& process);
    // The snapshot's processes grouped by row identity, with summed watts.
    static StringMap<AveragedProcess> groupedProcesses(const DrainSnapshot& snapshot);
    // The snapshot's hidden drains by id; the last drain of an id stands for it.
    static StringMap<AveragedHidden> groupedHidden(const DrainSnapshot& snapshot);
    static AveragedSegment makeAveragedSegment(const DrainSnapshot& previous,
                                               const DrainSnapshot& current);

    class RepresentativePool;

    // A row that stands for a group in the buckets, packed: an aged program's periods hold one
    // for each of the thousands of programs that ran. It draws no watts; its bucket's energy
    // gives them.
    class HeldRow : public HeldCount {
    public:
        HeldRow() = default;
        explicit HeldRow(const ProcessDrain& row, std::string_view identity = {}) {
            assign(row, identity);
        }
        // Takes `row`'s fields but its watts, reusing this row's storage. Where `identity` (the
        // identity of the group the row stands for) is made of the row's display name and group
        // key, those are not kept twice: row() then takes them from the identity.
        void assign(const ProcessDrain& row, std::string_view identity = {});
        // The row as the buckets hand it out, drawing nothing; `identity` as given to assign().
        ProcessDrain row(std::string_view identity = {}) const;
        std::int64_t pid() const { return pid_; }
        std::size_t hash() const;
        friend bool operator==(const HeldRow&, const HeldRow&) = default;

        static Held<HeldRow> make(const HeldRow& row);
        static void destroy(const HeldRow* row) noexcept;

    private:
        friend class RepresentativePool;

        // Where the identity's display name ends, when the row's names are the identity's.
        std::uint32_t identitySplit_ = 0;
        std::int64_t pid_ = 0;
        std::int64_t parentPID_ = 0;
        // The processor share and the share of capacity.
        std::array<double, 2> figures_{};
        SourceFlags sourceFlags_;
        // The name, bundle id, display name, canonical name and group key end to end, each
        // ending where `ends_` says; then, where the row has them, its processor and memory
        // watts and its start time.
        AggregationString text_;
        std::array<std::uint32_t, 5> ends_{};
        // Which of the optional fields the row has.
        std::uint16_t present_ = 0;
        // The size of the name, when it ends the identity.
        std::uint16_t nameSize_ = 0;
    };

    // The rows that stand for groups in the ranges' buckets, and the groups' identities, each
    // held once however many buckets of however many ranges it stands in: a week of buckets
    // mostly repeats the same few rows, and the four ranges take the same row from each interval.
    // A held row draws no watts; its bucket's energy gives them.
    class RepresentativePool {
    public:
        // `identity` as for HeldRow::assign().
        Held<HeldRow> intern(const ProcessDrain& row, std::string_view identity = {});
        // Lets go of `row`; the pool drops it too when no one else holds it. A live row is
        // replaced at every snapshot, and its old self would otherwise wait for the next sweep.
        void release(Held<HeldRow>& row);
        SharedIdentity identity(std::string_view text);
        // The identity held for `text`, if any; adds none.
        const SharedIdentity* findIdentity(std::string_view text) const;
        // How many identities the pool has made: a text it had none for may have one only once
        // this has moved.
        std::uint64_t identitiesMade() const { return identitiesMade_; }
        // The pool drops `identity` when the caller's is the last one held outside it.
        void forgetIdentity(const SharedIdentity& identity);
        // Gives back the tables' room when they hold far fewer entries than they did.
        void shrinkSpareRoom();
        std::size_t size() const { return rows_.size(); }

    private:
        struct Hash {
            using is_transparent = void;
            std::size_t operator()(const HeldRow& row) const { return row.hash(); }
            std::size_t operator()(const Held<HeldRow>& row) const { return row->hash(); }
        };
        struct Equal {
            using is_transparent = void;
            static const HeldRow& of(const HeldRow& row) { return row; }
            static const HeldRow& of(const Held<HeldRow>& row) { return *row; }
            bool operator()(const auto& a, const auto& b) const { return of(a) == of(b); }
        };

        std::unordered_set<Held<HeldRow>, Hash, Equal, AggregationAllocator<Held<HeldRow>>> rows_;
        // The row being looked up, kept so that a lookup allocates nothing.
        HeldRow probe_;
        // The distinct sets of flags the held rows carry, which they share: each sampled row
        // brings its own copy.
        std::vector<SourceFlags> flagSets_;
        std::size_t sweepAt_ = 0;
        std::unordered_set<SharedIdentity, SharedIdentityHash, SharedIdentityEqual,
                           AggregationAllocator<SharedIdentity>>
            identities_;
        std::size_t identitySweepAt_ = 0;
        std::uint64_t identitiesMade_ = 0;
    };

    struct Bucket {
        std::optional<Date> bucketStart;
        double accumulatedDuration = 0.0;
        double totalWh = 0.0;
        double screenWh = 0.0;
        double usbWh = 0.0;
        double cpuWh = 0.0;
        double gpuWh = 0.0;
        double aneWh = 0.0;
        double ramWh = 0.0;
        double pciWh = 0.0;
        double unattributedWh = 0.0;
        // A group's energy in the bucket and the row that stands for it, by the row's identity.
        struct ProcessRow {
            double wh = 0.0;
            Held<HeldRow> representative;
        };
        IdentityMap<ProcessRow> processRowsByIdentity;
        StringMap<double> hiddenWhByID;
        StringMap<HiddenDrain> representativeHiddenByID;
        std::optional<double> batteryLevelPercent;
        std::optional<bool> onBatteryPower;
        // The first and last second of sampled time the bucket holds (Unix seconds).
        std::optional<double> dataStart;
        std::optional<double> dataEnd;
    };

    class RangeState {
    public:
        // The range's buckets take their rows from `representatives`, which other ranges may
        // share.
        RangeState(RangeKey key, std::shared_ptr<RepresentativePool> representatives);

        RangeKey key() const { return key_; }
        double bucketWidth() const { return bucketWidth_; }
        double periodSeconds() const;
        const std::vector<Bucket>& buckets() const { return buckets_; }
        double rollingTotalWh() const { return rollingTotalWh_; }
        // Each row identity's energy in the period: the hour's running totals, the buckets'
        // sums for the longer periods (for inspection: nothing reads them each cycle).
        StringMap<double> rollingProcessWhByRowIdentity() const;
        // The distinct rows the buckets hold.
        std::size_t heldRowCount() const;

        // Adds the segment's energy between the two times. With `newest`, slices in a bucket that
        // ended before the period up to `newest`, or whose slot already holds a later bucket, are
        // left out (for history added behind the newest data).
        void integrate(const AveragedSegment& segment, Date startTime, Date endTime,
                       std::optional<Date> newest = std::nullopt);
        // The same, with the interval's rows already held: a group's AveragedProcess::heldRow
        // is its place in `heldRows`.
        void integrate(const AveragedSegment& segment, std::span<const Held<HeldRow>> heldRows,
                       Date startTime, Date endTime);
        // Empties the buckets that ended before the period that ends at `newest`.
        void dropBucketsBefore(Date newest);
        FrontendHourSummary hourSummary() const;
        std::vector<DrainSnapshot> syntheticSnapshots(std::optional<Date> anchorTimestamp,
                                                      const DrainSnapshot& fallbackSnapshot) const;
        std::vector<SyntheticBucket> syntheticBuckets(std::optional<Date> anchorTimestamp,
                                                      const DrainSnapshot& fallbackSnapshot) const;

    private:
        friend class FrontendAggregationStore;
        friend class StoredPageCount;
        // integrate()'s walk over the buckets: adds the segment's totals, components and
        // battery state to each slice and hands the slice to `onSlice(slot, bucket, hours,
        // latest)` for the rows' energy; `latest` when the slice is the bucket's newest data.
        // `Segment` is an AveragedSegment or the rows-free aggregation::SegmentHeader.
        template <typename Segment, typename OnSlice>
        void integrateSlices(const Segment& segment, Date startTime, Date endTime,
                             std::optional<Date> newest, OnSlice&& onSlice);
        void addHourEnergy(const SharedIdentity& identity, double wh);
        // Adds a group's energy to the bucket and the running totals. The group's row becomes
        // `row()` (a held row) when the slice is the bucket's newest data, else only if it has
        // none yet.
        template <typename HoldRow>
        void addProcessEnergy(Bucket& bucket, const SharedIdentity& identity, double wh,
                              bool latest, HoldRow&& row);
        void integrateRows(const AveragedSegment& segment, std::span<const Held<HeldRow>> heldRows,
                           Date startTime, Date endTime, std::optional<Date> newest);
        std::size_t index(std::int64_t bucketNumber) const;
        void rollBucketIfNeeded(std::size_t slot, Date bucketStart);
        // Takes the bucket's energy out of the running totals and lets go of its rows.
        void emptyBucket(Bucket& bucket);
        void subtractRollingContribution(const Bucket& bucket);
        std::optional<DrainSnapshot> snapshotOf(const Bucket& bucket, Date windowStart,
                                                const DrainSnapshot& fallbackSnapshot) const;

        RangeKey key_;
        double bucketWidth_;
        std::vector<Bucket> buckets_;
        double rollingTotalWh_ = 0.0;
        // Kept up for the hour alone: the hour's figures are handed out with every cycle. Each
        // identity with a total knows its place here (HeldIdentity::hourSlot).
        bool keepsRowTotals_;
        struct HourTotal {
            SharedIdentity identity;
            double wh = 0.0;
        };
        std::vector<HourTotal> hourTotals_;
        // The identity's running total, where it has one: its slot is its own.
        HourTotal* hourTotalOf(const HeldIdentity& identity);
        const HourTotal* hourTotalOf(const HeldIdentity& identity) const;
        std::shared_ptr<RepresentativePool> representatives_;
    };

    // A copy of one range, for inspection.
    RangeState rangeState(RangeKey key) const;
    // The rows the four ranges' buckets hold, each once.
    std::size_t heldRowCount() const;
    std::optional<DrainSnapshot> lastSnapshot() const;

private:
    // One end of an interval as the rules see it: the snapshot, its process groups and its
    // hidden drains by id, numbered by `rows_`.
    struct End {
        DrainSnapshot snapshot;
        std::vector<aggregation::GroupEnd> groups;
        std::vector<aggregation::GroupEnd> hidden;
        // Whether every row is named without other snapshots, so that the visible grouping
        // looks its energy up under the identity its group has here.
        bool everyRowNamed = true;
    };
    // The numbers of row identities and hidden ids the live ends use, and each live process's
    // identity by pid, kept from one ingest to the next: a process keeps its identity while its
    // names do not change. What no longer occurs is forgotten now and then.
    class RowNumbering {
    public:
        // The row's group; `named` tells whether the row is named without other snapshots.
        std::uint32_t processGroup(const ProcessDrain& process, bool& named);
        std::uint32_t hiddenID(const HiddenDrain& hidden);
        const RowIdentity& identity(std::uint32_t group) const { return groups_[group]->identity; }
        // What the pool was last found to hold for the group's identity, kept while the group
        // keeps its number: the hour's thousands of identities are not searched each cycle.
        struct PoolIdentity {
            SharedIdentity held;
            // identitiesMade() + 1 when the pool had none for it then; 0 when not looked for.
            std::uint64_t missingUntilMade = 0;
        };
        PoolIdentity& poolIdentity(std::uint32_t group) { return groups_[group]->pool; }
        const std::string& hiddenIDText(std::uint32_t id) const { return hiddenIDs_[id]; }
        // One more than the highest number in use, of groups and hidden ids alike.
        std::size_t numberBound() const { return std::max(groupSeen_.size(), hiddenSeen_.size()); }
        // One ingest of `liveRows` rows ends: every few hundred, and whenever far more pids are
        // kept than rows came in (a burst of processes ended), numbers and pids not met in the
        // last two are forgotten, and the highest numbers no one holds given up.
        void endCycle(std::size_t liveRows);
        void clear();

    private:
        struct CachedProcess {
            std::string name;
            std::optional<std::string> bundleID;
            std::optional<std::string> displayName;
            std::optional<std::string> canonicalName;
            std::optional<std::string> processGroupKey;
            std::optional<std::int64_t> parentPID;
            std::uint32_t group = 0;
            std::uint64_t seen = 0;
            bool named = false;
        };
        std::uint32_t number(StringMap<std::uint32_t>& numbers, std::vector<std::uint64_t>& seen,
                             std::vector<std::uint32_t>& free, std::string_view text,
                             const auto& make);

        std::unordered_map<std::int64_t, CachedProcess> byPID_;
        StringMap<std::uint32_t> groupNumbers_;
        struct NumberedGroup {
            RowIdentity identity;
            PoolIdentity pool;
        };
        // By number; none where the number is free. Apart from the table, which keeps room for
        // the highest number a burst reached while any number near it is held.
        std::vector<std::unique_ptr<NumberedGroup>> groups_;
        std::vector<std::uint64_t> groupSeen_;
        std::vector<std::uint32_t> freeGroups_;
        StringMap<std::uint32_t> hiddenNumbers_;
        std::vector<std::string> hiddenIDs_;
        std::vector<std::uint64_t> hiddenSeen_;
        std::vector<std::uint32_t> freeHidden_;
        std::uint64_t cycle_ = 1;
    };

    // Four empty ranges that share one pool of rows.
    static std::array<RangeState, 4> emptyRanges();
    // The snapshot's groups and hidden drains, numbered by `rows_`.
    void numberEnd(End& end);
    // The segment between two numbered ends, made in the storage of the last one.
    const AveragedSegment& segmentBetween(const End& previous, const End& current);
    void ingestLocked(const DrainSnapshot& snapshot);
    // The hour's figures the newest snapshot's rows look up (ingestShowing).
    FrontendHourSummary hourSummaryShowingLast();
    // The pool's identity of one of the newest snapshot's groups, if it has one.
    const HeldIdentity* heldIdentityOfGroup(std::uint32_t group);

    mutable std::mutex mutex_;
    std::array<RangeState, 4> rangeStates_;
    RowNumbering rows_;
    // The newest snapshot and its groups, which each ingest would otherwise find again.
    std::optional<End> last_;
    // Scratch of each ingest, kept for its storage.
    End next_;
    std::vector<std::uint32_t> groupOfRow_;
    std::vector<std::int32_t> place_;
    std::vector<aggregation::GroupMean> means_;
    AveragedSegment segment_;
    // The rows of the segment's groups, held once for the four periods.
    std::vector<Held<HeldRow>> segmentHeldRows_;
    aggregation::HeldRows segmentRows_;
    // The oldest snapshot ingested since the reset: older history joins there.
    std::optional<DrainSnapshot> firstSnapshot_;
};

} // namespace voltaro
