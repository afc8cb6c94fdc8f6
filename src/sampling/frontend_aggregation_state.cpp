// The store's data saved for a later run, and taken up again.

#include "sampling/frontend_aggregation_store.h"

#include "core/json_coding.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace voltaro {
namespace {

using Json = nlohmann::json;

// Writes the aggregation store's periods to JSON text and reads them back, so that a later run can
// go on from them. savedState copies the ranges and the first and last snapshots under the lock,
// encodeSavedState turns that copy into text, decodeSavedState checks such text and rebuilds the
// copy, and restore puts it into a store and then ingests the newer snapshots. Encoder and decoder
// must agree on the version, the order of the periods and the order of the figures in a bucket;
// what fails a check here is refused with JsonDecodingError.
constexpr int kSavedStateVersion = 1;
// The position in this list is also the key the decoder expects, so the order has to follow the
// numeric values of RangeKey.
constexpr std::array<RangeKey, 4> kSavedRangeKeys{RangeKey::hour1, RangeKey::hour8, RangeKey::day1,
                                                  RangeKey::day7};

// JSON has no form for infinity or NaN, so each figure passes through json::finiteNumber, with its
// row's key given along.
Json whMap(const StringMap<double>& map) {
    Json object = Json::object();
    for (const auto& [key, wh] : map) {
        object[key] = json::finiteNumber(wh, key);
    }
    return object;
}

StringMap<double> whMapFrom(const Json& object, std::string_view what) {
    json::requireObject(object, what);
    StringMap<double> map;
    map.reserve(object.size());
    for (const auto& [key, value] : object.items()) {
        map.emplace(key, json::asDouble(value, what));
    }
    return map;
}

template <typename Row> Json rowMap(const StringMap<Row>& map) {
    Json object = Json::object();
    for (const auto& [key, row] : map) {
        object[key] = toJson(row);
    }
    return object;
}

template <typename Row> StringMap<Row> rowMapFrom(const Json& object, std::string_view what) {
    json::requireObject(object, what);
    StringMap<Row> map;
    map.reserve(object.size());
    for (const auto& [key, value] : object.items()) {
        map.emplace(key, fromJson<Row>(value));
    }
    return map;
}

// Leaves the key out when there is no value, and the decoder reads these keys as optional. It also
// serves the battery level, which is not a time.
void putOptionalSeconds(Json& object, std::string_view key, const std::optional<double>& value) {
    if (value) {
        json::putDouble(object, key, *value);
    }
}

} // namespace

// Without a first snapshot the mark stays off, so a store that has taken in nothing yields no
// saved state.
void FrontendAggregationStore::markComplete() {
    std::lock_guard lock(mutex_);
    complete_ = firstSnapshot_.has_value();
}

std::optional<FrontendAggregationStore::SavedState> FrontendAggregationStore::savedState() const {
    std::lock_guard lock(mutex_);
    if (!complete_ || !firstSnapshot_ || !lastSnapshot_) {
        return std::nullopt;
    }
    // Copies everything while the lock is held; the encoding works on the copy and does not hold
    // up an ingest.
    return SavedState{{rangeStates_.begin(), rangeStates_.end()}, *firstSnapshot_, *lastSnapshot_};
}

void FrontendAggregationStore::restore(SavedState state, const std::vector<DrainSnapshot>& newer) {
    std::vector<const DrainSnapshot*> ordered;
    for (const auto& snapshot : newer) {
        // Snapshots at or before the saved end are left out, since the saved buckets already reach
        // that time.
        if (state.last.timestamp < snapshot.timestamp) {
            ordered.push_back(&snapshot);
        }
    }
    // Sorts pointers, not snapshots, and needs no lock yet. Snapshots of equal time keep the order
    // the caller gave them.
    std::stable_sort(
        ordered.begin(), ordered.end(),
        [](const DrainSnapshot* a, const DrainSnapshot* b) { return a->timestamp < b->timestamp; });
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < rangeStates_.size() && i < state.ranges.size(); ++i) {
        rangeStates_[i] = std::move(state.ranges[i]);
    }
    // The sums are taken before the snapshot is moved from on the next line; the same order holds
    // for the last one.
    firstGroups_ = groupSums(state.first);
    firstSnapshot_ = std::move(state.first);
    lastGroups_ = groupSums(state.last);
    lastSnapshot_ = std::move(state.last);
    complete_ = true;
    for (const auto* snapshot : ordered) {
        ingestLocked(*snapshot);
    }
}

std::string FrontendAggregationStore::encodeSavedState(const SavedState& state) {
    Json ranges = Json::array();
    for (const auto& range : state.ranges) {
        Json buckets = Json::array();
        for (std::size_t slot = 0; slot < range.buckets_.size(); ++slot) {
            const Bucket& bucket = range.buckets_[slot];
            // Empty slots are not written. The slot number saved with each bucket lets the decoder
            // put it back despite the gaps.
            if (!bucket.bucketStart) {
                continue;
            }
            Json b = Json::object();
            b["slot"] = slot;
            json::putDate(b, "start", *bucket.bucketStart);
            json::putDouble(b, "duration", bucket.accumulatedDuration);
            // The nine figures are stored without names, so their order here must match the
            // `figures` table in decodeSavedState. A change to either one also calls for a new
            // kSavedStateVersion.
            Json wh = Json::array();
            for (const double value :
                 {bucket.totalWh, bucket.screenWh, bucket.usbWh, bucket.cpuWh, bucket.gpuWh,
                  bucket.aneWh, bucket.ramWh, bucket.pciWh, bucket.unattributedWh}) {
                wh.push_back(json::finiteNumber(value, "wh"));
            }
            b["wh"] = std::move(wh);
            b["processWh"] = whMap(bucket.processWhByRowIdentity);
            b["processes"] = rowMap(bucket.representativeProcessByRowIdentity);
            b["hiddenWh"] = whMap(bucket.hiddenWhByID);
            b["hidden"] = rowMap(bucket.representativeHiddenByID);
            putOptionalSeconds(b, "level", bucket.batteryLevelPercent);
            json::putOptional(b, "onBattery", bucket.onBatteryPower);
            putOptionalSeconds(b, "dataStart", bucket.dataStart);
            putOptionalSeconds(b, "dataEnd", bucket.dataEnd);
            buckets.push_back(std::move(b));
        }
        Json r = Json::object();
        r["key"] = static_cast<int>(range.key_);
        json::putDouble(r, "totalWh", range.rollingTotalWh_);
        r["processWh"] = whMap(range.rollingProcessWhByRowIdentity_);
        r["buckets"] = std::move(buckets);
        ranges.push_back(std::move(r));
    }
    Json root = Json::object();
    root["version"] = kSavedStateVersion;
    root["first"] = toJson(state.first);
    root["last"] = toJson(state.last);
    root["ranges"] = std::move(ranges);
    // Names come from the system and need not be valid UTF-8.
    return root.dump(-1, ' ', false, Json::error_handler_t::replace);
}

FrontendAggregationStore::SavedState
FrontendAggregationStore::decodeSavedState(std::string_view data) {
    Json root;
    // Parser errors are turned into JsonDecodingError, so that broken text and wrong content reach
    // the caller as the same type.
    try {
        root = Json::parse(data);
    } catch (const Json::exception& error) {
        throw JsonDecodingError(fmt::format("the saved state is not valid JSON: {}", error.what()));
    }
    json::requireObject(root, "saved state");
    if (json::requiredInt64(root, "version") != kSavedStateVersion) {
        throw JsonDecodingError("the saved state is of another version");
    }
    SavedState state{{},
                     fromJson<DrainSnapshot>(json::requiredValue(root, "first")),
                     fromJson<DrainSnapshot>(json::requiredValue(root, "last"))};
    // Equal times pass: a state saved after a single snapshot begins and ends with it.
    if (state.last.timestamp < state.first.timestamp) {
        throw JsonDecodingError("the saved state ends before it begins");
    }
    const auto& ranges = json::requiredArray(root, "ranges");
    if (ranges.size() != kSavedRangeKeys.size()) {
        throw JsonDecodingError("the saved state does not hold every period");
    }
    for (std::size_t i = 0; i < kSavedRangeKeys.size(); ++i) {
        const Json& r = ranges[i];
        json::requireObject(r, "period");
        // Each period must stand at the index equal to its key, because restore assigns the ranges
        // by position.
        if (json::requiredInt64(r, "key") != static_cast<std::int64_t>(i)) {
            throw JsonDecodingError("the saved state's periods are out of order");
        }
        RangeState range(kSavedRangeKeys[i]);
        // The rolling totals are taken as saved, not summed again from the buckets.
        range.rollingTotalWh_ = json::requiredDouble(r, "totalWh");
        range.rollingProcessWhByRowIdentity_ =
            whMapFrom(json::requiredValue(r, "processWh"), "processWh");
        for (const Json& b : json::requiredArray(r, "buckets")) {
            json::requireObject(b, "bucket");
            const auto slot = json::requiredInt64(b, "slot");
            if (slot < 0 || static_cast<std::size_t>(slot) >= range.buckets_.size()) {
                throw JsonDecodingError("a saved bucket lies outside its period");
            }
            Bucket& bucket = range.buckets_[static_cast<std::size_t>(slot)];
            const Date start = json::requiredDate(b, "start");
            // A bucket starts on a whole multiple of its width, in the slot that number maps to.
            const double number = std::round(start.unixSeconds() / range.bucketWidth_);
            // Refuses a second bucket for a slot, a start off the grid and a start that belongs to
            // another slot. With a width of 60 s, a start of 7230 gives 120.5, rounds to 121 and
            // lands at 7260, 30 s off, so it is refused; 7200 gives 120 exactly. The negated
            // comparison also catches NaN, and it must come before the cast to an integer, which
            // is undefined for values out of range.
            if (bucket.bucketStart || !(std::fabs(number) < 9.0e15) ||
                std::fabs(number * range.bucketWidth_ - start.unixSeconds()) > 1e-6 ||
                range.index(static_cast<std::int64_t>(number)) != static_cast<std::size_t>(slot)) {
                throw JsonDecodingError("a saved bucket is not in its own place");
            }
            bucket.bucketStart = start;
            bucket.accumulatedDuration = json::requiredDouble(b, "duration");
            const auto& wh = json::requiredArray(b, "wh");
            // Same order as the encoder's "wh" array; the size check below keeps the loop from
            // reading past a short one.
            double* const figures[] = {&bucket.totalWh, &bucket.screenWh, &bucket.usbWh,
                                       &bucket.cpuWh,   &bucket.gpuWh,    &bucket.aneWh,
                                       &bucket.ramWh,   &bucket.pciWh,    &bucket.unattributedWh};
            if (wh.size() != std::size(figures)) {
                throw JsonDecodingError("a saved bucket's figures are incomplete");
            }
            for (std::size_t f = 0; f < std::size(figures); ++f) {
                *figures[f] = json::asDouble(wh[f], "wh");
            }
            bucket.processWhByRowIdentity =
                whMapFrom(json::requiredValue(b, "processWh"), "processWh");
            bucket.representativeProcessByRowIdentity =
                rowMapFrom<ProcessDrain>(json::requiredValue(b, "processes"), "processes");
            bucket.hiddenWhByID = whMapFrom(json::requiredValue(b, "hiddenWh"), "hiddenWh");
            bucket.representativeHiddenByID =
                rowMapFrom<HiddenDrain>(json::requiredValue(b, "hidden"), "hidden");
            bucket.batteryLevelPercent = json::optionalDouble(b, "level");
            bucket.onBatteryPower = json::optionalBool(b, "onBattery");
            bucket.dataStart = json::optionalDouble(b, "dataStart");
            bucket.dataEnd = json::optionalDouble(b, "dataEnd");
        }
        state.ranges.push_back(std::move(range));
    }
    return state;
}

} // namespace voltaro
