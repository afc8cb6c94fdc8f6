/*
 * Tests the byte form of snapshots and configurations that SnapshotCodec writes and reads. The
 * fixtures come from snapshot_samples.h; most tests change one field of the minimal snapshot,
 * encode it, and compare the decoded record or look at the bytes. Encoding is tolerant of bad text
 * but not of bad numbers, while decoding turns broken syntax and wrong types alike into
 * JsonDecodingError. A snapshot needs its required fields, but a configuration may be an empty
 * object.
 */
#include "core/snapshot_codec.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "snapshot_samples.h"

namespace voltaro {
namespace {

TEST(SnapshotCodecTest, SnapshotRoundTripsThroughBytes) {
    for (const DrainSnapshot& snapshot : {testing::fullSnapshot(), testing::minimalSnapshot()}) {
        EXPECT_EQ(SnapshotCodec::decodeSnapshot(SnapshotCodec::encode(snapshot)), snapshot);
    }
}

TEST(SnapshotCodecTest, ProcessStartTimeRoundTripsAndRejectsWrongTypes) {
    // Equality compares the start time, so the bytes carry it, up to the largest tick count.
    for (const std::uint64_t ticks :
         {std::uint64_t{0}, std::uint64_t{1} << 53, std::numeric_limits<std::uint64_t>::max()}) {
        DrainSnapshot snapshot = testing::minimalSnapshot();
        snapshot.processes[0].startTimeTicks = ticks;
        EXPECT_EQ(SnapshotCodec::decodeSnapshot(SnapshotCodec::encode(snapshot)), snapshot)
            << ticks;
    }
    const std::string bytes = SnapshotCodec::encode(testing::minimalSnapshot());
    // An unset start time is not written. The cases below depend on this, as they add the key
    // themselves and must not end up with it twice.
    EXPECT_EQ(bytes.find("startTimeTicks"), std::string::npos) << bytes;
    for (const char* wrong : {"-1", "1.5", "\"7\""}) {
        std::string withWrong = bytes;
        // Puts the key in front of the first "pid", giving for example
        // "startTimeTicks":-1,"pid":7. The trailing comma keeps the JSON well formed, so the throw
        // comes from the value and not from the syntax.
        withWrong.insert(withWrong.find("\"pid\""),
                         std::string("\"startTimeTicks\":") + wrong + ",");
        EXPECT_THROW(SnapshotCodec::decodeSnapshot(withWrong), JsonDecodingError) << withWrong;
    }
}

TEST(SnapshotCodecTest, OutputIsCompact) {
    DrainSnapshot snapshot = testing::minimalSnapshot();
    // No text in the record may contain white space, or the search below would find that instead
    // of formatting.
    snapshot.processes[0].name = "node";
    const std::string bytes = SnapshotCodec::encode(snapshot);
    EXPECT_EQ(bytes.find_first_of(" \n\t"), std::string::npos) << bytes;
    const std::string config = SnapshotCodec::encode(SamplingConfig());
    EXPECT_EQ(config.find_first_of(" \n\t"), std::string::npos) << config;
}

TEST(SnapshotCodecTest, EncodingFailsForNonFiniteNumbers) {
    DrainSnapshot snapshot = testing::minimalSnapshot();
    snapshot.totalDischargeW = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(SnapshotCodec::encode(snapshot), JsonEncodingError);
}

TEST(SnapshotCodecTest, NamesThatAreNotUtf8StillEncode) {
    // Linux executable names are arbitrary bytes; one bad byte must not lose the snapshot.
    DrainSnapshot snapshot = testing::minimalSnapshot();
    // The escape ends at the n, which is not a hex digit. A name going on with a to f would be
    // read as part of the escape.
    snapshot.processes[0].name = "bad\xFFname";
    const DrainSnapshot decoded = SnapshotCodec::decodeSnapshot(SnapshotCodec::encode(snapshot));
    // The bad byte comes back as U+FFFD, three bytes in UTF-8, so the decoded snapshot is not
    // equal to the original and only the name is compared.
    EXPECT_EQ(decoded.processes[0].name, "bad\xEF\xBF\xBDname");
}

TEST(SnapshotCodecTest, DecodingRejectsBytesThatAreNotARecord) {
    // Among these are trailing data after a complete value, a number too large for a double, and a
    // malformed UTF-8 byte, which is replaced on encoding but refused here.
    for (const char* bytes : {"", "{", "nul", "{} {}", "{\"timestamp\": 1e400}", "[]", "{}",
                              "\"snapshot\"", "{\"a\": \"\xFF\"}"}) {
        EXPECT_THROW(SnapshotCodec::decodeSnapshot(bytes), JsonDecodingError) << bytes;
    }
    for (const char* bytes : {"", "{", "[]", "{\"minIntervalSec\": \"5\"}", "5"}) {
        EXPECT_THROW(SnapshotCodec::decodeConfig(bytes), JsonDecodingError) << bytes;
    }
}

TEST(SnapshotCodecTest, ConfigDecodingTakesDefaultsAndClamps) {
    EXPECT_EQ(SnapshotCodec::decodeConfig("{}"), SamplingConfig());
    // The maximum is not given, so it starts at 30 and is raised to 45. The USB interval of -4
    // goes up to its floor of 30.
    const SamplingConfig decoded =
        SnapshotCodec::decodeConfig(R"({"minIntervalSec":45,"usbRefreshIntervalSec":-4})");
    EXPECT_EQ(decoded.minIntervalSec(), 45);
    EXPECT_EQ(decoded.maxIntervalSec(), 45);
    EXPECT_EQ(decoded.usbRefreshIntervalSec(), 30);

    // The numbers are all different and within their limits, so nothing is clamped and two swapped
    // fields would show.
    const SamplingConfig config(1, 5, true, SamplingMode::burst, 2, 3, 4, 6, 40, 50, false);
    EXPECT_EQ(SnapshotCodec::decodeConfig(SnapshotCodec::encode(config)), config);
}

} // namespace
} // namespace voltaro
