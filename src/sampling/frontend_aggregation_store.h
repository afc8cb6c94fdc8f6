#pragma once

#include "core/aggregation_page.h"
#include "core/date.h"
#include "core/drain_snapshot.h"
#include "core/graph_types.h"
#include "naming/process_presentation_context.h"

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace voltaro {

// The last hour's energy figures.
struct FrontendHourSummary {
    double totalWh = 0.0;
    // Keyed by each row's identity (FrontendAggregationStore::rowIdentity), so that rows that
    // share a name keep their own energy.
    StringMap<double> processWhByRowIdentity;

    static const FrontendHourSummary& empty();

    friend bool operator==(const FrontendHourSummary&, const FrontendHourSummary&) = default;
};

// The four rolling periods of the store.
enum class RangeKey { hour1, hour8, day1, day7 };

// The key of a period whose whole seconds are 3600, 28800, 86400 or 604800; else none.
std::optional<RangeKey> rangeKeyForPeriod(const GraphPeriodSpec& period);

// One process group's average power over an interval, keyed by the row's identity.
struct AveragedProcess {
    ProcessDrain representative;
    double averageWatts = 0.0;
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
public:
    FrontendAggregationStore();

    // Adds the interval since the previous snapshot; the snapshot becomes the new reference.
    void ingest(const DrainSnapshot& snapshot);
    // ingest() followed by recentHourSummary(), only if no other operation holds the store:
    // else nothing is done and nullopt returned, for a caller that must not wait.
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

    // Adds snapshots older than everything ingested so far (a stored history read back in
    // pages, newest page first): the intervals between them and the one up to the oldest
    // snapshot ingested before. Snapshots at or after that one are ignored; buckets the ranges no
    // longer keep are not filled. Nothing is done while the store holds nothing, nor when
    // `expectedCoverageStart` is given and the store's data no longer begins there (a reset came
    // between the read and this call).
    void prependOlder(const std::vector<DrainSnapshot>& snapshots,
                      std::optional<Date> expectedCoverageStart = std::nullopt);
    // The source flags of stored process rows, each key's in turn.
    using SourceFlagsLookup =
        std::function<std::vector<std::vector<std::string>>(const std::vector<ProcessRowKey>&)>;
    // The same for a page of stored rows read compactly, with the same result as the page's
    // snapshots read whole: each group's energy is summed without a row made per interval, and
    // only the rows the store keeps (the representatives and the new oldest snapshot) are made,
    // their flags asked of `flagsOf` where the page did not read them.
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
        StringMap<double> processWhByRowIdentity;
        StringMap<ProcessDrain> representativeProcessByRowIdentity;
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
        explicit RangeState(RangeKey key);

        RangeKey key() const { return key_; }
        double bucketWidth() const { return bucketWidth_; }
        double periodSeconds() const;
        const std::vector<Bucket>& buckets() const { return buckets_; }
        double rollingTotalWh() const { return rollingTotalWh_; }
        const StringMap<double>& rollingProcessWhByRowIdentity() const {
            return rollingProcessWhByRowIdentity_;
        }

        // Adds the segment's energy between the two times. With `newest`, slices in a bucket that
        // ended before the period up to `newest`, or whose slot already holds a later bucket, are
        // left out (for history added behind the newest data).
        void integrate(const AveragedSegment& segment, Date startTime, Date endTime,
                       std::optional<Date> newest = std::nullopt);
        // Empties the buckets that ended before the period that ends at `newest`.
        void dropBucketsBefore(Date newest);
        FrontendHourSummary hourSummary() const;
        std::vector<DrainSnapshot> syntheticSnapshots(std::optional<Date> anchorTimestamp,
                                                      const DrainSnapshot& fallbackSnapshot) const;
        std::vector<SyntheticBucket> syntheticBuckets(std::optional<Date> anchorTimestamp,
                                                      const DrainSnapshot& fallbackSnapshot) const;

    private:
        friend class FrontendAggregationStore;
        // integrate()'s walk over the buckets: adds the segment's totals, components and
        // battery state to each slice and hands the slice to `onSlice(slot, bucket, hours,
        // latest)` for the rows' energy; `latest` when the slice is the bucket's newest data.
        template <typename OnSlice>
        void integrateSlices(const AveragedSegment& segment, Date startTime, Date endTime,
                             std::optional<Date> newest, OnSlice&& onSlice);
        std::size_t index(std::int64_t bucketNumber) const;
        void rollBucketIfNeeded(std::size_t slot, Date bucketStart);
        void subtractRollingContribution(const Bucket& bucket);
        std::optional<DrainSnapshot> snapshotOf(const Bucket& bucket, Date windowStart,
                                                const DrainSnapshot& fallbackSnapshot) const;

        RangeKey key_;
        double bucketWidth_;
        std::vector<Bucket> buckets_;
        double rollingTotalWh_ = 0.0;
        StringMap<double> rollingProcessWhByRowIdentity_;
    };

    // What the store holds once it counts the whole stored history, for a later run to take up
    // instead of counting every stored row again.
    struct SavedState {
        std::vector<RangeState> ranges;
        DrainSnapshot first;
        DrainSnapshot last;
    };
    // The data counts every stored row from here until the next reset.
    void markComplete();
    // None while the data does not yet count the whole history (after a reset, until
    // markComplete).
    std::optional<SavedState> savedState() const;
    // Starts over from `state`, then adds `newer` (in time order), keeping only those after its
    // last snapshot. The data counts the whole history.
    void restore(SavedState state, const std::vector<DrainSnapshot>& newer);
    // Compact JSON of a saved state; decoding throws JsonDecodingError on anything that is not
    // one, whole and with values in range.
    static std::string encodeSavedState(const SavedState& state);
    static SavedState decodeSavedState(std::string_view data);

    // A copy of one range, for inspection.
    RangeState rangeState(RangeKey key) const;
    std::optional<DrainSnapshot> lastSnapshot() const;

private:
    // A group of groupedProcesses before its row is made: the index of the row that stands for
    // it and the summed watts. Rows are made only for groups that add energy.
    struct GroupSum {
        std::size_t representativeIndex = 0;
        double watts = 0.0;
        std::string name;
    };
    using GroupSums = StringMap<GroupSum>;
    static GroupSums groupSums(const DrainSnapshot& snapshot);
    static AveragedSegment makeAveragedSegment(const DrainSnapshot& previous,
                                               const GroupSums& previousGroups,
                                               const DrainSnapshot& current,
                                               const GroupSums& currentGroups);

    void ingestLocked(const DrainSnapshot& snapshot);

    mutable std::mutex mutex_;
    std::array<RangeState, 4> rangeStates_;
    std::optional<DrainSnapshot> lastSnapshot_;
    // The groups of lastSnapshot_, which each ingest would otherwise find again.
    GroupSums lastGroups_;
    // The oldest snapshot ingested since the reset, and its groups: older history joins there.
    std::optional<DrainSnapshot> firstSnapshot_;
    GroupSums firstGroups_;
    bool complete_ = false;
};

} // namespace voltaro
