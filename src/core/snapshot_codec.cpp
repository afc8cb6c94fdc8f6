#include "core/snapshot_codec.h"

#include <fmt/format.h>

namespace voltaro::SnapshotCodec {
namespace {

std::string dump(const nlohmann::json& value) {
    // Names come from the operating system and need not be valid UTF-8; a stray byte becomes
    // U+FFFD instead of failing the whole record.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json parse(std::string_view data) {
    try {
        return nlohmann::json::parse(data);
    } catch (const nlohmann::json::exception& error) {
        throw JsonDecodingError(fmt::format("the data is not valid JSON: {}", error.what()));
    }
}

} // namespace

std::string encode(const DrainSnapshot& snapshot) {
    return dump(toJson(snapshot));
}

DrainSnapshot decodeSnapshot(std::string_view snapshotData) {
    return fromJson<DrainSnapshot>(parse(snapshotData));
}

std::string encode(const SamplingConfig& config) {
    return dump(toJson(config));
}

SamplingConfig decodeConfig(std::string_view configData) {
    return fromJson<SamplingConfig>(parse(configData));
}

} // namespace voltaro::SnapshotCodec
