// The rings of time buckets of the aggregation's four periods, and the averaged snapshots read
// out of them.

#include "sampling/frontend_aggregation_internal.h"

#include "core/spare_capacity.h"
#include "core/text.h"
#include "naming/process_display.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace voltaro {
namespace {

using aggregation::kRunningTotalFloorWh;

constexpr std::array<RangeKey, 4> kAllKeys{RangeKey::hour1, RangeKey::hour8, RangeKey::day1,
                                           RangeKey::day7};

// A range's bucket width is its period divided by its count: 3600 / 120 gives 30 s for the hour,
// 28800 / 90 gives 320 s, 86400 / 60 gives 1440 s and 604800 / 40 gives 15120 s.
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
    // Reached just when `key` holds a value outside the enumerators; it then gets the hour's
    // shape, so the width and bucket count stay above zero.
    return {3600.0, 120};
}

} // namespace

// One summary is built on the first call and lives until the program ends, so callers may keep the
// reference.
const FrontendHourSummary& FrontendHourSummary::empty() {
    static const FrontendHourSummary summary{};
    return summary;
}

// The fraction is cut off before the comparison: 3600.9 s still means the hour, while 3599.9 s
// becomes 3599 and matches nothing. NaN matches nothing either.
std::optional<RangeKey> rangeKeyForPeriod(const GraphPeriodSpec& period) {
    const double whole = std::trunc(period.seconds);
    for (const auto key : kAllKeys) {
        if (whole == shapeOf(key).periodSeconds) {
            return key;
        }
    }
    return std::nullopt;
}

// --- Representatives ------------------------------------------------------------------------

namespace {

// The bits of HeldRow::present_.
enum HeldField : std::uint16_t {
    // The bits must stay distinct and fit in 16 bits; the highest in use is bit 12. They are also
    // what tells a missing value from an empty text or a zero figure.
    kParentPID = 1 << 0,
    kBundleID = 1 << 1,
    kDisplayName = 1 << 2,
    kCanonicalName = 1 << 3,
    kProcessGroupKey = 1 << 4,
    kRawCPUPercent = 1 << 5,
    kCPUCapacityFraction = 1 << 6,
    kCPUAttributedW = 1 << 7,
    kRAMAttributedW = 1 << 8,
    kStartTimeTicks = 1 << 9,
    // The canonical name is the display name, kept once: a group's row carries its name in both.
    kCanonicalIsDisplay = 1 << 10,
    // The display name and group key are the group's identity, which keeps them.
    kNamesInIdentity = 1 << 11,
    // The name ends the identity (a program's path ends its key), which keeps it.
    kNameEndsIdentity = 1 << 12,
};

// A row's optional texts and figures, each with its bit, in the order a held row keeps them.
template <typename Row> auto optionalTexts(Row& row) {
    using Text = std::conditional_t<std::is_const_v<Row>, const std::optional<std::string>,
                                    std::optional<std::string>>;
    // This order is the storage layout: text i ends at `ends_[i + 1]` in a held row. `assign` and
    // `row` both walk this list, so a reordering here reaches the writer and the reader together.
    return std::array<std::pair<Text*, HeldField>, 4>{{
        {&row.bundleID, kBundleID},
        {&row.displayName, kDisplayName},
        {&row.canonicalName, kCanonicalName},
        {&row.processGroupKey, kProcessGroupKey},
    }};
}

// A row's optional figures, each with its bit: the first kCommonFigures, which nearly every row
// has, are kept in the row itself; the others, which a group's row does not carry, after the texts
// where a row has them.
constexpr std::size_t kCommonFigures = 2;
template <typename Row> auto optionalFigures(Row& row) {
    using Figure = std::conditional_t<std::is_const_v<Row>, const std::optional<double>,
                                      std::optional<double>>;
    return std::array<std::pair<Figure*, HeldField>, 4>{{
        {&row.rawCPUPercent, kRawCPUPercent},
        {&row.cpuCapacityFraction, kCPUCapacityFraction},
        {&row.cpuAttributedW, kCPUAttributedW},
        {&row.ramAttributedW, kRAMAttributedW},
    }};
}

// The value goes in as raw bytes, so the string may hold zeros and must be read by position. The
// copy through memcpy is needed because text offets have no alignment for a double or an integer.
template <typename Value> void appendBytes(AggregationString& text, const Value& value) {
    char bytes[sizeof(Value)];
    std::memcpy(bytes, &value, sizeof(Value));
    text.append(bytes, sizeof(Value));
}

// Reads what `appendBytes` wrote and moves `at` past it, so successive calls must follow the order
// of writing. If too few bytes remain, the result is zero and `at` still advances.
template <typename Value> Value readBytes(std::string_view text, std::size_t& at) {
    Value value{};
    if (at + sizeof(Value) <= text.size()) {
        std::memcpy(&value, text.data() + at, sizeof(Value));
    }
    at += sizeof(Value);
    return value;
}

} // namespace

// Packs a row into fixed fields plus one string: the name, the four optional texts, then the raw
// bytes of the less common figures and the start ticks. Whatever the identity already spells out
// is left out of the string, so `row` must be given the same identity text. Every field is reset
// or overwritten, because the pool reuses one probe for successive rows. The row's `drainW` is not
// kept, which lets rows that differ just in watts share one held row.
void FrontendAggregationStore::HeldRow::assign(const ProcessDrain& row, std::string_view identity) {
    pid_ = row.pid;
    present_ = 0;
    identitySplit_ = 0;
    // The identity a group's row is counted under: its display name, a line break, its key.
    const bool namesInIdentity =
        row.displayName && row.processGroupKey && !row.processGroupKey->empty() &&
        identity.size() == row.displayName->size() + 1 + row.processGroupKey->size() &&
        identity.starts_with(*row.displayName) && identity[row.displayName->size()] == '\n' &&
        identity.ends_with(*row.processGroupKey);
    // For the display name "Mail" and the key "mail", the identity is "Mail\nmail": 4 + 1 + 4 = 9
    // characters, with the split at 4. Neither text is then stored here.
    if (namesInIdentity) {
        present_ |= kNamesInIdentity;
        identitySplit_ = static_cast<std::uint32_t>(row.displayName->size());
    }
    parentPID_ = 0;
    if (row.parentPID) {
        parentPID_ = *row.parentPID;
        present_ |= kParentPID;
    }
    const auto figures = optionalFigures(row);
    for (std::size_t i = 0; i < kCommonFigures; ++i) {
        // A missing figure is stored as 0.0, so that leftovers from the probe's last row cannot
        // reach the hash; its unset bit keeps it apart from a real zero.
        figures_[i] = figures[i].first->value_or(0.0);
        if (*figures[i].first) {
            present_ |= figures[i].second;
        }
    }
    sourceFlags_ = row.sourceFlags;
    text_.clear();
    nameSize_ = 0;
    // A name that ends the identity is kept as a length alone. It must be shorter than the whole
    // identity and its length must fit the 16 bits of `nameSize_`; otherwise the name is stored in
    // full.
    if (!row.name.empty() && row.name.size() < identity.size() &&
        row.name.size() <= std::numeric_limits<std::uint16_t>::max() &&
        identity.ends_with(row.name)) {
        present_ |= kNameEndsIdentity;
        nameSize_ = static_cast<std::uint16_t>(row.name.size());
    } else {
        text_ += row.name;
    }
    ends_[0] = static_cast<std::uint32_t>(text_.size());
    const auto texts = optionalTexts(row);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (*texts[i].first) {
            present_ |= texts[i].second;
            const auto field = texts[i].second;
            // Both canonical bits are set in this case and no text is added. `row` first reads an
            // empty piece and then overwrites it with the display name.
            if (field == kCanonicalName && row.displayName == row.canonicalName) {
                present_ |= kCanonicalIsDisplay;
            } else if (!namesInIdentity || (field != kDisplayName && field != kProcessGroupKey)) {
                text_ += **texts[i].first;
            }
        }
        // The end is recorded for absent and shared texts too, which gives them an empty piece and
        // keeps the later offsets in step.
        ends_[i + 1] = static_cast<std::uint32_t>(text_.size());
    }
    // These bytes come after the last text end and are not counted in `ends_`, so `row` finds them
    // by starting there and reading in the same order.
    for (std::size_t i = kCommonFigures; i < figures.size(); ++i) {
        if (*figures[i].first) {
            present_ |= figures[i].second;
            appendBytes(text_, **figures[i].first);
        }
    }
    if (row.startTimeTicks) {
        present_ |= kStartTimeTicks;
        appendBytes(text_, *row.startTimeTicks);
    }
}

// Undoes `assign`, given the identity the row was stored under. The steps depend on their order:
// stored pieces come first, then the names taken from the identity replace the empty ones, and
// last the canonical name copies the display name. The caller has to fill in `drainW`, as
// `snapshotOf` does.
ProcessDrain FrontendAggregationStore::HeldRow::row(std::string_view identity) const {
    ProcessDrain row;
    row.pid = pid_;
    if ((present_ & kParentPID) != 0) {
        row.parentPID = parentPID_;
    }
    const auto piece = [&](std::size_t i) {
        // Piece i runs from the end of the one before it to its own end; piece 0 is the name, and
        // the optional text i is piece i + 1.
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string(std::string_view(text_).substr(begin, ends_[i] - begin));
    };
    row.name = piece(0);
    if ((present_ & kNameEndsIdentity) != 0 && nameSize_ <= identity.size()) {
        row.name = std::string(identity.substr(identity.size() - nameSize_));
    }
    const auto texts = optionalTexts(row);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if ((present_ & texts[i].second) != 0) {
            *texts[i].first = piece(i + 1);
        }
    }
    // The split must lie inside the identity: the key begins one past it, after the line break,
    // and `substr` throws for a start beyond the end.
    if ((present_ & kNamesInIdentity) != 0 && identitySplit_ < identity.size()) {
        row.displayName = std::string(identity.substr(0, identitySplit_));
        row.processGroupKey = std::string(identity.substr(identitySplit_ + 1));
    }
    if ((present_ & kCanonicalIsDisplay) != 0) {
        row.canonicalName = row.displayName;
    }
    const auto figures = optionalFigures(row);
    // `at` starts where the texts end and is moved on by each read, so the ticks have to be read
    // after the figures.
    std::size_t at = ends_.back();
    for (std::size_t i = 0; i < figures.size(); ++i) {
        if ((present_ & figures[i].second) != 0) {
            *figures[i].first = i < kCommonFigures ? figures_[i] : readBytes<double>(text_, at);
        }
    }
    if ((present_ & kStartTimeTicks) != 0) {
        row.startTimeTicks = readBytes<std::uint64_t>(text_, at);
    }
    row.sourceFlags = sourceFlags_;
    return row;
}

// The parent, the source flags and the piece ends stay out of the hash, so rows that differ just
// there land in the same chain and are told apart by comparison.
std::size_t FrontendAggregationStore::HeldRow::hash() const {
    std::size_t h = std::hash<std::int64_t>{}(pid_);
    h = h * 31 + std::hash<std::string_view>{}(text_);
    // A live row's processor share moves at every snapshot: without it, every version of a
    // group's row would fall into one chain.
    for (std::size_t i = 0; i < 2; ++i) {
        // The standard hash gives 0.0 and -0.0 the same value, as it must for two figures that
        // compare equal.
        h = h * 31 + std::hash<double>{}(figures_[i]);
    }
    return h * 31 + present_;
}

Held<FrontendAggregationStore::HeldRow>
FrontendAggregationStore::HeldRow::make(const HeldRow& row) {
    // Copying the row can throw while its text is allocated. No handle owns the block yet, so it
    // has to be given back here before the exception goes on.
    AggregationAllocator<HeldRow> allocator;
    HeldRow* block = allocator.allocate(1);
    try {
        new (block) HeldRow(row);
    } catch (...) {
        allocator.deallocate(block, 1);
        throw;
    }
    return Held<HeldRow>::adopt(block);
}

// The counterpart of `make`: it runs the destructor by hand and returns the block to the same kind
// of allocator with the same count of one. A plain `delete` would not match how the memory was
// obtained.
void FrontendAggregationStore::HeldRow::destroy(const HeldRow* row) noexcept {
    auto* block = const_cast<HeldRow*>(row);
    block->~HeldRow();
    AggregationAllocator<HeldRow>().deallocate(block, 1);
}

// The object and its characters share one allocation, with the text directly behind the object and
// no terminating zero, so its length must come from the stored size. That size has 32 bits, hence
// the refusal of longer texts.
Held<HeldIdentity> HeldIdentity::make(std::string_view text) {
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("row identity too long");
    }
    const std::size_t bytes = sizeof(HeldIdentity) + text.size();
    void* block = aggregationMemory().allocate(bytes, alignof(HeldIdentity));
    auto* identity = new (block)
        HeldIdentity(static_cast<std::uint32_t>(text.size()), SharedIdentityHash{}(text));
    std::memcpy(static_cast<void*>(identity + 1), text.data(), text.size());
    return Held<HeldIdentity>::adopt(identity);
}

void HeldIdentity::destroy(const HeldIdentity* identity) noexcept {
    // The size must be read before the destructor ends the object's life, and the sum must equal
    // the one `make` allocated.
    const std::size_t bytes = sizeof(HeldIdentity) + identity->size_;
    identity->~HeldIdentity();
    aggregationMemory().deallocate(const_cast<HeldIdentity*>(identity), bytes,
                                   alignof(HeldIdentity));
}

// Erasing entries leaves a hash table's bucket array as large as it was. `rehash(0)` lets the
// table pick a size that fits what it holds now; references to the entries survive this, iterators
// do not.
void FrontendAggregationStore::RepresentativePool::shrinkSpareRoom() {
    if (farBeyond(rows_.bucket_count(), rows_.size())) {
        rows_.rehash(0);
    }
    if (farBeyond(identities_.bucket_count(), identities_.size())) {
        identities_.rehash(0);
    }
}

// Returns the pooled identity for the text, making one at the first request, so equal texts share
// one object while the pool holds it. `hourTotalOf` relies on this, since it compares identities
// by address.
SharedIdentity FrontendAggregationStore::RepresentativePool::identity(std::string_view text) {
    if (const auto found = identities_.find(text); found != identities_.end()) {
        return *found;
    }
    // Identities nothing holds any more go when the pool has doubled since it was last swept.
    constexpr std::size_t kLeastSweep = 256;
    // A holder count of 1 means the pool alone. The next sweep waits for twice the survivors, but
    // at least 256: 100 left gives 256, 500 left gives 1000. This spreads the cost of a full pass
    // over many insertions.
    if (identities_.size() >= identitySweepAt_) {
        std::erase_if(identities_, [](const auto& held) { return held.holderCount() == 1; });
        identitySweepAt_ = std::max(kLeastSweep, 2 * identities_.size());
    }
    auto held = HeldIdentity::make(text);
    identities_.insert(held);
    ++identitiesMade_;
    return held;
}

// Looks up without creating. The pointer leads into the pool's table and is good until that entry
// is erased by a sweep or by `forgetIdentity`.
const SharedIdentity*
FrontendAggregationStore::RepresentativePool::findIdentity(std::string_view text) const {
    const auto found = identities_.find(text);
    return found == identities_.end() ? nullptr : &*found;
}

// Drops the pool's handle early instead of waiting for a sweep. The caller's own handle keeps the
// object alive through the erase.
void FrontendAggregationStore::RepresentativePool::forgetIdentity(const SharedIdentity& identity) {
    // Held here and by the caller alone.
    if (identity.holderCount() == 2) {
        if (const auto found = identities_.find(identity);
            found != identities_.end() && *found == identity) {
            identities_.erase(found);
        }
    }
}

// Gives up one handle and, if the pool's is the only other one, removes the row from the pool as
// well. `row` is reset last because it serves as the key for the lookup and keeps the block alive
// while the table entry goes. It is always empty afterwards.
void FrontendAggregationStore::RepresentativePool::release(Held<HeldRow>& row) {
    // Held here and by `row` alone: no bucket and no copy of the range holds it any more.
    if (row.holderCount() == 2) {
        if (const auto found = rows_.find(row); found != rows_.end() && *found == row) {
            rows_.erase(found);
        }
    }
    row.reset();
}

Held<FrontendAggregationStore::HeldRow>
FrontendAggregationStore::RepresentativePool::intern(const ProcessDrain& row,
                                                     std::string_view identity) {
    // The row is written into the reusable probe first, so a match returns the pooled row without
    // making a new block. The identity must be the one under which the row will later be read
    // back.
    probe_.assign(row, identity);
    if (const auto found = rows_.find(probe_); found != rows_.end()) {
        return *found;
    }
    // Rows no bucket holds any more go when the pool has doubled since it was last swept.
    constexpr std::size_t kLeastSweep = 256;
    // Rows carry a few kinds of flags; beyond these, a row keeps its own.
    constexpr std::size_t kMostFlagSets = 32;
    if (rows_.size() >= sweepAt_) {
        std::erase_if(rows_, [](const auto& held) { return held.holderCount() == 1; });
        sweepAt_ = std::max(kLeastSweep, 2 * rows_.size());
    }
    // The probe takes over the pool's equal copy of the flags, or lends its own as a new entry
    // while there are fewer than 32. The value stays equal, so the lookup made above still holds.
    const auto flags = std::find(flagSets_.begin(), flagSets_.end(), probe_.sourceFlags_);
    if (flags != flagSets_.end()) {
        probe_.sourceFlags_ = *flags;
    } else if (flagSets_.size() < kMostFlagSets) {
        flagSets_.push_back(probe_.sourceFlags_);
    }
    auto held = HeldRow::make(probe_);
    rows_.insert(held);
    return held;
}

// --- Ranges ---------------------------------------------------------------------------------

FrontendAggregationStore::RangeState::RangeState(
    RangeKey key, std::shared_ptr<RepresentativePool> representatives)
    : key_(key),
      bucketWidth_(shapeOf(key).periodSeconds / static_cast<double>(shapeOf(key).bucketCount)),
      buckets_(static_cast<std::size_t>(shapeOf(key).bucketCount)),
      keepsRowTotals_(key == RangeKey::hour1), representatives_(std::move(representatives)) {}

// The hour answers from its running totals; the longer periods add up their buckets at each call.
// Both cover what is held now, including buckets that have aged out but have not been emptied yet,
// and neither applies the floor that `hourSummary` uses.
StringMap<double> FrontendAggregationStore::RangeState::rollingProcessWhByRowIdentity() const {
    StringMap<double> totals;
    if (keepsRowTotals_) {
        for (const auto& total : hourTotals_) {
            totals.emplace(std::string(total.identity->text()), total.wh);
        }
        return totals;
    }
    for (const auto& bucket : buckets_) {
        for (const auto& [identity, row] : bucket.processRowsByIdentity) {
            totals[std::string(identity->text())] += row.wh;
        }
    }
    return totals;
}

// Counts rows by address, so one pooled row that stands in several buckets counts once.
std::size_t FrontendAggregationStore::RangeState::heldRowCount() const {
    std::unordered_set<const HeldRow*> held;
    for (const auto& bucket : buckets_) {
        for (const auto& [identity, row] : bucket.processRowsByIdentity) {
            held.insert(row.representative.get());
        }
    }
    return held.size();
}

double FrontendAggregationStore::RangeState::periodSeconds() const {
    return shapeOf(key_).periodSeconds;
}

// Maps a bucket number onto the ring. With 120 slots, 5 and 125 share slot 5, exactly one period
// apart. C++ remainders keep the sign, so -1 gives -1 and is lifted to slot 119.
std::size_t FrontendAggregationStore::RangeState::index(std::int64_t number) const {
    const auto n = static_cast<std::int64_t>(buckets_.size());
    auto slot = number % n;
    if (slot < 0) {
        slot += n;
    }
    return static_cast<std::size_t>(slot);
}

// A slot is reused as soon as a different start arrives, whether later or earlier than the one it
// held. When `integrateSlices` is given `newest`, it skips a slice older than the slot's bucket
// before coming here. The exact comparison works because starts are computed the same way, as
// width times bucket number.
void FrontendAggregationStore::RangeState::rollBucketIfNeeded(std::size_t slot, Date bucketStart) {
    auto& bucket = buckets_[slot];
    if (bucket.bucketStart && *bucket.bucketStart == bucketStart) {
        return;
    }
    emptyBucket(bucket);
    bucket.bucketStart = bucketStart;
}

void FrontendAggregationStore::RangeState::emptyBucket(Bucket& bucket) {
    // This must come first: it reads the rows that are about to go, and a total it removes lets go
    // of its identity. While a total still held that identity, `forgetIdentity` would count a
    // third holder and leave it in the pool.
    subtractRollingContribution(bucket);
    for (auto& [identity, row] : bucket.processRowsByIdentity) {
        representatives_->release(row.representative);
        representatives_->forgetIdentity(identity);
    }
    bucket = Bucket{};
}

void FrontendAggregationStore::RangeState::subtractRollingContribution(const Bucket& bucket) {
    // Adding and subtracting doubles over and over leaves rounding residue, so the result is kept
    // from falling below zero.
    rollingTotalWh_ = nonNegative(rollingTotalWh_ - bucket.totalWh);
    if (!keepsRowTotals_) {
        return;
    }
    for (const auto& [identity, row] : bucket.processRowsByIdentity) {
        // A total may be gone already. With 2 Wh in one bucket and 5e-7 Wh in another, emptying
        // the first leaves less than the floor and drops the total; the second bucket then finds
        // none.
        HourTotal* total = hourTotalOf(*identity);
        if (total == nullptr) {
            continue;
        }
        const double remaining = total->wh - row.wh;
        if (remaining > kRunningTotalFloorWh) {
            total->wh = remaining;
            continue;
        }
        // The last total takes the place of the one that leaves.
        const std::uint32_t slot = identity->hourSlot();
        // The slot number has to be saved before it is cleared. When slot 1 of five leaves, the
        // total from slot 4 moves to slot 1, its identity is told so, and the list shrinks to
        // four. If the leaving total is itself the last, it is just popped, which avoids moving it
        // onto itself.
        identity->setHourSlot(HeldIdentity::kNoHourSlot);
        if (slot + 1 != hourTotals_.size()) {
            hourTotals_[slot] = std::move(hourTotals_.back());
            hourTotals_[slot].identity->setHourSlot(slot);
        }
        hourTotals_.pop_back();
    }
}

// The slot number stored in the identity is checked against the table's size and against the
// address found there, so an outdated number gives null and not another identity's total. This
// spares the hour a hash lookup for each slice.
FrontendAggregationStore::RangeState::HourTotal*
FrontendAggregationStore::RangeState::hourTotalOf(const HeldIdentity& identity) {
    const std::uint32_t slot = identity.hourSlot();
    return slot < hourTotals_.size() && hourTotals_[slot].identity.get() == &identity
               ? &hourTotals_[slot]
               : nullptr;
}

const FrontendAggregationStore::RangeState::HourTotal*
FrontendAggregationStore::RangeState::hourTotalOf(const HeldIdentity& identity) const {
    return const_cast<RangeState*>(this)->hourTotalOf(identity);
}

void FrontendAggregationStore::RangeState::addHourEnergy(const SharedIdentity& identity,
                                                         double wh) {
    if (HourTotal* total = hourTotalOf(*identity)) {
        total->wh += wh;
        return;
    }
    // The slot is the index the new total is about to take. Should `push_back` throw, the number
    // lies past the end and `hourTotalOf` treats it as no total.
    identity->setHourSlot(static_cast<std::uint32_t>(hourTotals_.size()));
    hourTotals_.push_back(HourTotal{identity, wh});
}

// With `newest` set, slices that have left the period or whose slot holds a later bucket are
// skipped. No held rows are passed, so each row that is needed is interned.
void FrontendAggregationStore::RangeState::integrate(const AveragedSegment& segment, Date startTime,
                                                     Date endTime, std::optional<Date> newest) {
    integrateRows(segment, {}, startTime, endTime, newest);
}

// Takes rows that are already held and sets no `newest`, so no slice is skipped for its age and
// each one claims its slot. Callers should pass time spans that do not lie behind the slot's data.
void FrontendAggregationStore::RangeState::integrate(const AveragedSegment& segment,
                                                     std::span<const Held<HeldRow>> heldRows,
                                                     Date startTime, Date endTime) {
    integrateRows(segment, heldRows, startTime, endTime, std::nullopt);
}

void FrontendAggregationStore::RangeState::integrateRows(const AveragedSegment& segment,
                                                         std::span<const Held<HeldRow>> heldRows,
                                                         Date startTime, Date endTime,
                                                         std::optional<Date> newest) {
    integrateSlices(
        segment, startTime, endTime, newest,
        [&](std::size_t, Bucket& bucket, double h, bool latest) {
            for (const auto& [identity, process] : segment.processes) {
                // Watts times hours: 12 W over a full 30 s bucket adds 0.1 Wh. A span from second
                // 20 to second 50 is cut at 30, so it arrives here as 10 s and then 20 s.
                const double e = h * nonNegative(process.averageWatts);
                // Zero and NaN both fail this test, so a process that drew nothing gets no entry
                // in the bucket.
                if (e > 0.0) {
                    addProcessEnergy(
                        bucket,
                        process.identity ? process.identity : representatives_->identity(identity),
                        e, latest, [&]() -> Held<HeldRow> {
                            // This runs when `addProcessEnergy` asks for a row: for the first one
                            // in a bucket, or to replace it with a later one. An index outside the
                            // span means no held row, as is always so with an empty span.
                            if (process.heldRow < heldRows.size()) {
                                return heldRows[process.heldRow];
                            }
                            return representatives_->intern(process.representative, identity);
                        });
                }
            }
            for (const auto& [id, hidden] : segment.hidden) {
                const double e = h * nonNegative(hidden.averageWatts);
                if (e > 0.0) {
                    bucket.hiddenWhByID[id] += e;
                    if (latest) {
                        // The newest slice decides how the item is shown; a slice behind the
                        // bucket's latest data supplies a description just where there is none
                        // yet.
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
    // An infinite `newest` would otherwise make every bucket look expired and empty the whole
    // ring.
    if (!std::isfinite(windowStart)) {
        return;
    }
    for (auto& bucket : buckets_) {
        // A bucket goes once its end has reached the window's start. For the hour with `newest` at
        // 7200, the window starts at 3600: the bucket from 3570 to 3600 is emptied, the one from
        // 3600 stays.
        if (bucket.bucketStart && bucket.bucketStart->unixSeconds() + bucketWidth_ <= windowStart) {
            emptyBucket(bucket);
        }
    }
    // Once a burst's rows have left the period, its tables give back the room they took.
    shrinkSpareCapacity(hourTotals_);
    representatives_->shrinkSpareRoom();
}

// The per-row figures come from the running totals, which the hour range alone keeps; for another
// range the map is empty although `totalWh` is filled.
FrontendHourSummary FrontendAggregationStore::RangeState::hourSummary() const {
    FrontendHourSummary summary;
    summary.totalWh = nonNegative(rollingTotalWh_);
    summary.processWhByRowIdentity.reserve(hourTotals_.size());
    for (const auto& total : hourTotals_) {
        if (total.wh > kRunningTotalFloorWh) {
            summary.processWhByRowIdentity.emplace(std::string(total.identity->text()), total.wh);
        }
    }
    return summary;
}

std::optional<DrainSnapshot>
FrontendAggregationStore::RangeState::snapshotOf(const Bucket& bucket, Date windowStart,
                                                 const DrainSnapshot& fallbackSnapshot) const {
    // A bucket that began before the window is left out even if its end lies inside, which is
    // stricter than `dropBucketsBefore`. A slot never filled, or filled with no time, gives no
    // snapshot.
    if (!bucket.bucketStart || !(bucket.accumulatedDuration > 0.0) ||
        *bucket.bucketStart < windowStart) {
        return std::nullopt;
    }
    // Energy is averaged over the time really covered, not the bucket's width: 0.1 Wh over 30 s is
    // 0.1 / (30 / 3600) = 12 W, even in a bucket 320 s wide.
    const double h = bucket.accumulatedDuration / 3600.0;
    // A tiny positive duration can round to zero in the division above, and every figure below is
    // divided by `h`.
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

    snapshot.processes.reserve(bucket.processRowsByIdentity.size());
    for (const auto& [identity, held] : bucket.processRowsByIdentity) {
        if (!(held.wh > 0.0)) {
            continue;
        }
        const double watts = held.wh / h;
        if (held.representative) {
            snapshot.processes.push_back(held.representative->row(identity->text()));
        } else {
            ProcessDrain& row = snapshot.processes.emplace_back();
            const std::string_view text = identity->text();
            // Keeps what precedes the line break: "Mail\nmail" gives "Mail". Without a break,
            // `find` returns `npos` and the whole identity becomes the name.
            const std::string name(text.substr(0, text.find('\n')));
            row.name = name;
            row.displayName = name;
            row.canonicalName = name;
            row.processGroupKey = text::lowercased(name);
        }
        // Set for both kinds of row, since a held row carries no wattage of its own.
        snapshot.processes.back().drainW = watts;
        snapshot.processes.back().energyShare = watts;
    }
    // Ordered through indices: a row is large, and the merge sort would move each one several
    // times.
    std::vector<std::size_t> order(snapshot.processes.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
        const ProcessDrain& a = snapshot.processes[i];
        const ProcessDrain& b = snapshot.processes[j];
        // The larger draw comes first. Equal draws go by display name, so their order does not
        // hang on how the bucket's table happens to be arranged.
        if (a.drainW != b.drainW) {
            return a.drainW > b.drainW;
        }
        return processDisplayName(a) < processDisplayName(b);
    });
    std::vector<ProcessDrain> ordered;
    ordered.reserve(order.size());
    for (const std::size_t i : order) {
        // Each index occurs once in `order`, so no row is moved from twice.
        ordered.push_back(std::move(snapshot.processes[i]));
    }
    snapshot.processes = std::move(ordered);

    for (const auto& [id, wh] : bucket.hiddenWhByID) {
        if (!(wh > 0.0)) {
            continue;
        }
        // The id and the service kind are a fallback for an item without a stored description;
        // where there is one, its kind and identifier replace them.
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

    // The values are matched by position, so they must follow the member order of
    // `ComponentDrain`. The two zeros and the final empty value are components for which the
    // bucket gathers no energy.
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
    // The bucket's own power state wins, and the fallback snapshot is asked only when the bucket
    // has none. The battery level has no such fallback and stays as the bucket recorded it.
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
    // The window ends at the anchor, or at the fallback snapshot's time if none is given, and
    // reaches back one full period.
    const Date anchor = anchorTimestamp.value_or(fallbackSnapshot.timestamp);
    const Date windowStart = anchor.addingSeconds(-periodSeconds());
    std::vector<SyntheticBucket> result;
    result.reserve(buckets_.size());
    for (const auto& bucket : buckets_) {
        if (auto snapshot = snapshotOf(bucket, windowStart, fallbackSnapshot)) {
            // Both uses of `*bucket.bucketStart` rely on `snapshotOf` having returned nothing for
            // a bucket without a start.
            const Date dataStart =
                bucket.dataStart ? Date::fromUnixSeconds(*bucket.dataStart) : *bucket.bucketStart;
            result.push_back(SyntheticBucket{std::move(*snapshot), *bucket.bucketStart,
                                             std::min(bucket.accumulatedDuration, bucketWidth_),
                                             dataStart});
        }
    }
    // Slots follow the ring and not time, so once it has wrapped the newest bucket can stand
    // before older ones. `earlier` keeps the ordering valid even with a NaN timestamp.
    std::stable_sort(result.begin(), result.end(),
                     [](const SyntheticBucket& a, const SyntheticBucket& b) {
                         return aggregation::earlier(a.snapshot.timestamp, b.snapshot.timestamp);
                     });
    return result;
}

std::vector<DrainSnapshot> FrontendAggregationStore::RangeState::syntheticSnapshots(
    std::optional<Date> anchorTimestamp, const DrainSnapshot& fallbackSnapshot) const {
    std::vector<DrainSnapshot> snapshots;
    // The loop owns the temporary vector until it ends, so the snapshots can be moved out of it in
    // their sorted order.
    for (auto& bucket : syntheticBuckets(anchorTimestamp, fallbackSnapshot)) {
        snapshots.push_back(std::move(bucket.snapshot));
    }
    return snapshots;
}

} // namespace voltaro
