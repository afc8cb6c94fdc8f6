#pragma once

#include <string>
#include <string_view>

#include "core/drain_snapshot.h"
#include "core/json_coding.h"
#include "core/sampling_config.h"

// Compact UTF-8 JSON bytes of a snapshot or a sampling configuration. Encoding throws
// JsonEncodingError, decoding JsonDecodingError; neither returns partial data.
namespace voltaro::SnapshotCodec {

std::string encode(const DrainSnapshot& snapshot);
DrainSnapshot decodeSnapshot(std::string_view snapshotData);

std::string encode(const SamplingConfig& config);
// Missing keys take the default configuration's values; the result is clamped.
SamplingConfig decodeConfig(std::string_view configData);

} // namespace voltaro::SnapshotCodec
