/*
 * Checks how process samples and hidden workload mappings turn into JSON and back, and how they
 * and AttributionInput compare. Round trips go through real text (toJson, dump, parse, fromJson,
 * then ==), so a field lost on the way shows up as inequality. Samples decode leniently: pid and
 * name are required, other fields may be absent or null, but a wrong type still throws. Mappings
 * must throw when a field is missing. Numbers that are not finite are refused on encoding.
 */
#include "core/process_sample.h"

#include <cstdint>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace voltaro {
namespace {

using nlohmann::json;

// Sets all 18 fields, so that one dropped by the codec is noticed. The figures agree with each
// other: 9'362'500'000 ns of CPU time in a 5000 ms interval is 1.8725, or 187.25 percent. The
// memory value is 2^64 - 1, which a double cannot hold, so it survives only as an integer.
ProcessSample fullSample() {
    return ProcessSample{
        .pid = 4242,
        .parentPID = 1,
        .responsiblePID = 400,
        .name = "/usr/bin/node",
        .bundleID = "org.nodejs.node",
        .powermetricsPackageW = 2.5,
        .powermetricsCPUW = 2.0,
        .powermetricsGPUW = 0.5,
        .powermetricsGPUFallbackAllocated = true,
        .residentMemoryBytes = std::numeric_limits<std::uint64_t>::max(),
        .cpuPercent = 187.25,
        .cpuTimeDeltaNs = 9'362'500'000ULL,
        .samplingIntervalMs = 5000.0,
        .gpuTimeMs = 12.5,
        .diskReadBytes = 4096.0,
        .diskWriteBytes = 1e9,
        .networkSentBytes = 3.0,
        .networkRecvBytes = 0.5,
    };
}

TEST(ProcessSampleTest, JsonRoundTrip) {
    const ProcessSample sample = fullSample();
    EXPECT_EQ(fromJson<ProcessSample>(json::parse(toJson(sample).dump())), sample);

    const HiddenWorkloadMapping mapping{
        HiddenDrainKind::cloudflaredTunnel, "tunnel-a", {{7, 0.5}, {9, 0.5}}};
    EXPECT_EQ(fromJson<HiddenWorkloadMapping>(json::parse(toJson(mapping).dump())), mapping);
}

TEST(ProcessSampleTest, DecodingDefaultsEverythingButPidAndName) {
    const auto sample = fromJson<ProcessSample>(json{{"pid", 12}, {"name", "node"}});
    // Built from the struct's own defaults, so the test still holds when a default value changes.
    ProcessSample expected;
    expected.pid = 12;
    expected.name = "node";
    EXPECT_EQ(sample, expected);

    // Sets 16 of the 18 keys to null through the references items() gives. Null must read like a
    // missing key, so no other value of fullSample() may show in the result.
    json withNulls = toJson(fullSample());
    for (auto& [key, value] : withNulls.items()) {
        if (key != "pid" && key != "name") {
            value = nullptr;
        }
    }
    expected.pid = fullSample().pid;
    expected.name = fullSample().name;
    EXPECT_EQ(fromJson<ProcessSample>(withNulls), expected);
}

TEST(ProcessSampleTest, EncodingLeavesOutAbsentOptionals) {
    ProcessSample sample;
    sample.pid = 1;
    sample.name = "init";
    const json encoded = toJson(sample);
    // 18 fields less the six unset optionals named below leaves 12 keys. A new field that is
    // written even when unset raises this number; a new optional one belongs in the list.
    EXPECT_EQ(encoded.size(), 12U) << encoded.dump();
    for (const char* key : {"parentPID", "responsiblePID", "bundleID", "powermetricsPackageW",
                            "powermetricsCPUW", "powermetricsGPUW"}) {
        EXPECT_FALSE(encoded.contains(key)) << key;
    }
    // A stored 0.0 would also compare equal to 0, so the kind of number is checked instead: byte
    // and nanosecond counts stay integers.
    EXPECT_TRUE(encoded["residentMemoryBytes"].is_number_integer());
    EXPECT_TRUE(encoded["cpuTimeDeltaNs"].is_number_integer());
}

TEST(ProcessSampleTest, DecodingRejectsWrongTypes) {
    struct Case {
        const char* what;
        json object;
    };
    // Each object breaks one rule and is otherwise valid, so a failure points to that rule. The
    // last case has the right values but no keys.
    const Case cases[] = {
        {"no name", {{"pid", 12}}},
        {"no pid", {{"name", "node"}}},
        {"null name", {{"pid", 12}, {"name", nullptr}}},
        {"pid as text", {{"pid", "12"}, {"name", "node"}}},
        {"negative cpu time", {{"pid", 12}, {"name", "node"}, {"cpuTimeDeltaNs", -1}}},
        {"fractional memory", {{"pid", 12}, {"name", "node"}, {"residentMemoryBytes", 1.5}}},
        {"negative memory", {{"pid", 12}, {"name", "node"}, {"residentMemoryBytes", -4096}}},
        {"flag as number",
         {{"pid", 12}, {"name", "node"}, {"powermetricsGPUFallbackAllocated", 0}}},
        {"counter as text", {{"pid", 12}, {"name", "node"}, {"cpuPercent", "3"}}},
        {"fractional parent", {{"pid", 12}, {"name", "node"}, {"parentPID", 1.25}}},
        {"not an object", json::array({12, "node"})},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(fromJson<ProcessSample>(c.object), JsonDecodingError) << c.what;
    }
}

TEST(ProcessSampleTest, MappingDecodingIsStrict) {
    const json share = {{"pid", 7}, {"share", 1.0}};
    struct Case {
        const char* what;
        json object;
    };
    // Braces decide the shape here: {{"pid", 7}} is an object, and one more pair around it makes
    // an array holding that object, as hostShares needs.
    const Case cases[] = {
        {"unknown kind", {{"kind", "docker"}, {"identifier", "web"}, {"hostShares", {share}}}},
        {"no identifier", {{"kind", "docker_container"}, {"hostShares", {share}}}},
        {"no host shares", {{"kind", "docker_container"}, {"identifier", "web"}}},
        {"share lacks share",
         {{"kind", "docker_container"}, {"identifier", "web"}, {"hostShares", {{{"pid", 7}}}}}},
        {"share pid fractional",
         {{"kind", "docker_container"},
          {"identifier", "web"},
          {"hostShares", {{{"pid", 7.5}, {"share", 1}}}}}},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(fromJson<HiddenWorkloadMapping>(c.object), JsonDecodingError) << c.what;
    }
}

TEST(ProcessSampleTest, EncodingRejectsNonFiniteNumbers) {
    ProcessSample sample = fullSample();
    // dump() writes NaN as null, and null decodes as an absent optional, so without the throw this
    // wattage would silently vanish.
    sample.powermetricsGPUW = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(toJson(sample), JsonEncodingError);
    // The infinity sits inside a host share, so the check has to reach the nested entries.
    const HiddenWorkloadMapping mapping{
        HiddenDrainKind::dockerContainer, "web", {{7, std::numeric_limits<double>::infinity()}}};
    EXPECT_THROW(toJson(mapping), JsonEncodingError);
}

TEST(ProcessSampleTest, EqualityComparesListsInOrderAndEveryField) {
    const HiddenWorkloadMapping a{HiddenDrainKind::dockerContainer, "web", {{7, 0.5}, {9, 0.5}}};
    const HiddenWorkloadMapping b{HiddenDrainKind::dockerContainer, "web", {{9, 0.5}, {7, 0.5}}};
    EXPECT_NE(a, b);

    AttributionInput input{Date(10.0), 12.0, {fullSample()}, {a}, 2.0, 0.5, false};
    AttributionInput developer = input;
    // The only field that differs from input, so equality must look at it.
    developer.developerMode = true;
    EXPECT_NE(input, developer);
    EXPECT_EQ(input, (AttributionInput{Date(10.0), 12.0, {fullSample()}, {a}, 2.0, 0.5, false}));

    ProcessSample nan = fullSample();
    nan.cpuPercent = std::numeric_limits<double>::quiet_NaN();
    // NaN is unequal to itself. A shortcut in the comparison that treats the same object as equal
    // would break this.
    EXPECT_NE(nan, nan);
}

} // namespace
} // namespace voltaro
