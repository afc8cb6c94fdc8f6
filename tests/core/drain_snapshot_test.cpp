#include "core/drain_snapshot.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "snapshot_samples.h"

namespace voltaro {
namespace {

using nlohmann::json;
using testing::fullSnapshot;
using testing::minimalSnapshot;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

TEST(DrainSnapshotTest, ProcessIdIsPidDashNameUnchanged) {
    struct Case {
        std::int64_t pid;
        std::string name;
        std::string id;
    };
    const Case cases[] = {
        {412, "/Applications/Mail.app/Contents/MacOS/Mail",
         "412-/Applications/Mail.app/Contents/MacOS/Mail"},
        {-1000123, "Notes", "-1000123-Notes"},
        {5, "my-helper-2", "5-my-helper-2"},
        {0, "", "0-"},
    };
    for (const auto& c : cases) {
        ProcessDrain drain;
        drain.pid = c.pid;
        drain.name = c.name;
        EXPECT_EQ(drain.id(), c.id);
    }
}

// Pairs whose texts could run together ("1-2-x", "-5-x") tell the ids apart exactly as the texts
// do.
TEST(DrainSnapshotTest, SameIdAgreesWithTheIdTexts) {
    const std::pair<std::int64_t, std::string> rows[] = {
        {1, "2-x"}, {12, "x"}, {1, "2"}, {12, ""}, {-5, "x"}, {5, "x"},
        {-5, "-x"}, {5, "-x"}, {0, ""},  {0, "-"}, {-1, ""},  {1, "-"},
    };
    for (const auto& [pidA, nameA] : rows) {
        for (const auto& [pidB, nameB] : rows) {
            ProcessDrain a;
            a.pid = pidA;
            a.name = nameA;
            ProcessDrain b;
            b.pid = pidB;
            b.name = nameB;
            EXPECT_EQ(a.hasSameID(b), a.id() == b.id()) << a.id() << " and " << b.id();
        }
    }
}

TEST(DrainSnapshotTest, HiddenIdIsRawKindDashIdentifier) {
    EXPECT_EQ((HiddenDrain{HiddenDrainKind::dockerContainer, "web", 1.0}.id()),
              "docker_container-web");
    EXPECT_EQ((HiddenDrain{HiddenDrainKind::cloudflaredTunnel, "t-1", 1.0}.id()),
              "cloudflared_tunnel-t-1");
    EXPECT_EQ((HiddenDrain{HiddenDrainKind::launchdService, "com.example.agent", 0.0}.id()),
              "launchd_service-com.example.agent");
}

TEST(DrainSnapshotTest, PowermetricsSourceFlagIsCaseSensitivePrefix) {
    struct Case {
        std::vector<std::string> flags;
        bool expected;
    };
    const Case cases[] = {
        {{"resource_model", "powermetrics_package"}, true},
        {{"powermetrics"}, true},
        {{"Powermetrics"}, false},
        {{"live_powermetrics"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        ProcessDrain drain;
        drain.sourceFlags = c.flags;
        EXPECT_EQ(drain.hasPowermetricsSourceFlag(), c.expected)
            << (c.flags.empty() ? "<empty>" : c.flags.front());
    }
}

TEST(DrainSnapshotTest, HiddenKindRawValuesRoundTripAndRejectOtherText) {
    const auto& kinds = allHiddenDrainKinds();
    ASSERT_EQ(kinds.size(), 3U);
    EXPECT_EQ(kinds[0], HiddenDrainKind::dockerContainer);
    EXPECT_EQ(kinds[1], HiddenDrainKind::cloudflaredTunnel);
    EXPECT_EQ(kinds[2], HiddenDrainKind::launchdService);
    for (HiddenDrainKind kind : kinds) {
        EXPECT_EQ(hiddenDrainKindFromRaw(rawValue(kind)), kind);
    }
    for (const char* text :
         {"docker", "Docker_container", "docker_container ", "", "dockerContainer"}) {
        EXPECT_EQ(hiddenDrainKindFromRaw(text), std::nullopt) << text;
    }
    const std::unordered_set<HiddenDrainKind> set(kinds.begin(), kinds.end());
    EXPECT_EQ(set.size(), 3U);
}

TEST(DrainSnapshotTest, DerivedValues) {
    ComponentDrain components;
    components.screenW = 3.5;
    components.usbW = 1.25;
    EXPECT_DOUBLE_EQ(components.displayPlusUsbW(), 4.75);

    SourceTelemetry telemetry;
    telemetry.powermetricsCommandOK = true;
    EXPECT_TRUE(telemetry.powermetricsAvailable());
    EXPECT_FALSE(telemetry.powermetricsAttributionAvailable());
    telemetry.powermetricsHasPackagePower = true;
    EXPECT_TRUE(telemetry.powermetricsAttributionAvailable());
}

TEST(DrainSnapshotTest, EqualityIsOrderSensitiveAndNaNNeverEqual) {
    const DrainSnapshot snapshot = fullSnapshot();
    EXPECT_EQ(snapshot, fullSnapshot());

    DrainSnapshot reordered = snapshot;
    std::swap(reordered.processes[0], reordered.processes[1]);
    EXPECT_NE(snapshot, reordered);

    DrainSnapshot withoutBattery = snapshot;
    withoutBattery.batteryStatus.reset();
    EXPECT_NE(snapshot, withoutBattery);

    DrainSnapshot nan = snapshot;
    nan.processes[0].rawCPUPercent = kNaN;
    EXPECT_NE(nan, nan);
}

TEST(DrainSnapshotTest, JsonRoundTripsEveryField) {
    for (const DrainSnapshot& snapshot : {fullSnapshot(), minimalSnapshot()}) {
        const json encoded = toJson(snapshot);
        EXPECT_EQ(fromJson<DrainSnapshot>(encoded), snapshot);
        // Through text as well: doubles must survive printing and parsing.
        EXPECT_EQ(fromJson<DrainSnapshot>(json::parse(encoded.dump())), snapshot);
    }
}

TEST(DrainSnapshotTest, JsonUsesFieldNamesAndLeavesOutAbsentOptionals) {
    const json full = toJson(fullSnapshot());
    EXPECT_EQ(full["timestamp"], 725846400.123456);
    EXPECT_EQ(full["hidden"][0]["kind"], "docker_container");
    EXPECT_TRUE(full["processes"][0]["pid"].is_number_integer());
    EXPECT_EQ(full["batteryStatus"].size(), 21U);
    EXPECT_EQ(full["components"].size(), 10U);
    EXPECT_EQ(full["telemetry"].size(), 7U);

    const json minimal = toJson(minimalSnapshot());
    for (const char* key : {"telemetry", "powerContext", "batteryStatus"}) {
        EXPECT_FALSE(minimal.contains(key)) << key;
    }
    EXPECT_FALSE(minimal["components"].contains("confidence"));
    const json& process = minimal["processes"][0];
    EXPECT_EQ(process.size(), 5U) << process.dump();
    for (const char* key : {"pid", "name", "drainW", "energyShare", "sourceFlags"}) {
        EXPECT_TRUE(process.contains(key)) << key;
    }
}

json minimalSnapshotJson() {
    return toJson(minimalSnapshot());
}

TEST(DrainSnapshotTest, ComponentsDecodeTolerantly) {
    for (const json& components : {json::object(), json{{"cpuW", nullptr}, {"confidence", nullptr}},
                                   json{{"unknown", "x"}}}) {
        json object = minimalSnapshotJson();
        object["components"] = components;
        const auto decoded = fromJson<DrainSnapshot>(object);
        EXPECT_EQ(decoded.components, ComponentDrain{}) << components.dump();
        EXPECT_FALSE(decoded.components.confidence.has_value());
    }
    json partial = minimalSnapshotJson();
    partial["components"] = json{{"gpuW", 2}, {"confidence", 0.5}};
    const auto decoded = fromJson<DrainSnapshot>(partial);
    EXPECT_EQ(decoded.components.gpuW, 2.0);
    EXPECT_EQ(decoded.components.confidence, 0.5);
}

TEST(DrainSnapshotTest, OptionalKeysMayBeNullAndUnknownKeysAreIgnored) {
    json object = minimalSnapshotJson();
    object["telemetry"] = nullptr;
    object["powerContext"] = nullptr;
    object["batteryStatus"] = nullptr;
    object["extra"] = json::array({1, 2});
    object["processes"][0]["parentPID"] = nullptr;
    object["processes"][0]["future"] = true;
    EXPECT_EQ(fromJson<DrainSnapshot>(object), minimalSnapshot());
}

TEST(DrainSnapshotTest, BatteryStatusNeedsOnlyThreeKeys) {
    const json object = {
        {"levelPercent", 80}, {"isCharging", true}, {"externalPowerConnected", false}};
    BatteryStatusSample expected;
    expected.levelPercent = 80.0;
    expected.isCharging = true;
    EXPECT_EQ(fromJson<BatteryStatusSample>(object), expected);
}

// Each case breaks one thing in an otherwise valid snapshot; the whole decoding must fail.
TEST(DrainSnapshotTest, DecodingFailsAsAWhole) {
    struct Case {
        const char* what;
        std::function<void(json&)> breakIt;
    };
    const Case cases[] = {
        {"process lacks energyShare", [](json& o) { o["processes"][0].erase("energyShare"); }},
        {"process lacks sourceFlags", [](json& o) { o["processes"][0].erase("sourceFlags"); }},
        {"process name null", [](json& o) { o["processes"][0]["name"] = nullptr; }},
        {"fractional pid", [](json& o) { o["processes"][0]["pid"] = 7.5; }},
        {"pid as text", [](json& o) { o["processes"][0]["pid"] = "7"; }},
        {"pid beyond 64 bits",
         [](json& o) { o["processes"][0]["pid"] = std::numeric_limits<std::uint64_t>::max(); }},
        {"flag not a string", [](json& o) { o["processes"][0]["sourceFlags"] = json{1}; }},
        {"optional of wrong type", [](json& o) { o["processes"][0]["bundleID"] = 3; }},
        {"hidden kind docker",
         [](json& o) {
             o["hidden"] =
                 json::array({{{"kind", "docker"}, {"identifier", "web"}, {"drainW", 1}}});
         }},
        {"hidden lacks drainW",
         [](json& o) {
             o["hidden"] = json::array({{{"kind", "docker_container"}, {"identifier", "web"}}});
         }},
        {"component of wrong type", [](json& o) { o["components"]["cpuW"] = "1"; }},
        {"components missing", [](json& o) { o.erase("components"); }},
        {"components not an object", [](json& o) { o["components"] = json::array(); }},
        {"timestamp as text", [](json& o) { o["timestamp"] = "2024-01-01"; }},
        {"total null", [](json& o) { o["totalDischargeW"] = nullptr; }},
        {"unattributed missing", [](json& o) { o.erase("unattributedW"); }},
        {"processes not an array", [](json& o) { o["processes"] = json::object(); }},
        {"telemetry lacks a key",
         [](json& o) {
             json telemetry = toJson(SourceTelemetry{});
             telemetry.erase("usbModelAvailable");
             o["telemetry"] = telemetry;
         }},
        {"telemetry count fractional",
         [](json& o) {
             json telemetry = toJson(SourceTelemetry{});
             telemetry["powermetricsParsedProcessCount"] = 1.5;
             o["telemetry"] = telemetry;
         }},
        {"power context flag as number",
         [](json& o) {
             o["powerContext"] = {{"onBatteryPower", 1}};
         }},
        {"battery cycle count fractional",
         [](json& o) {
             o["batteryStatus"] = {{"levelPercent", 50},
                                   {"isCharging", false},
                                   {"externalPowerConnected", false},
                                   {"cycleCount", 2.5}};
         }},
        {"battery lacks isCharging",
         [](json& o) {
             o["batteryStatus"] = {{"levelPercent", 50}, {"externalPowerConnected", false}};
         }},
        {"not an object", [](json& o) { o = json::array({o}); }},
    };
    for (const auto& c : cases) {
        json object = minimalSnapshotJson();
        c.breakIt(object);
        EXPECT_THROW(fromJson<DrainSnapshot>(object), JsonDecodingError) << c.what;
    }
}

TEST(DrainSnapshotTest, DecodingErrorNamesTheOffendingPlace) {
    json object = minimalSnapshotJson();
    object["processes"][0].erase("energyShare");
    try {
        fromJson<DrainSnapshot>(object);
        FAIL() << "decoding succeeded";
    } catch (const JsonDecodingError& error) {
        EXPECT_NE(std::string(error.what()).find("processes[0]"), std::string::npos)
            << error.what();
        EXPECT_NE(std::string(error.what()).find("energyShare"), std::string::npos) << error.what();
    }
}

TEST(DrainSnapshotTest, EncodingRejectsNonFiniteNumbersAnywhere) {
    struct Case {
        const char* what;
        std::function<void(DrainSnapshot&)> spoil;
    };
    const Case cases[] = {
        {"total NaN", [](DrainSnapshot& s) { s.totalDischargeW = kNaN; }},
        {"timestamp infinite", [](DrainSnapshot& s) { s.timestamp = Date(kInfinity); }},
        {"unattributed -inf", [](DrainSnapshot& s) { s.unattributedW = -kInfinity; }},
        {"process optional NaN", [](DrainSnapshot& s) { s.processes[0].ramAttributedW = kNaN; }},
        {"hidden watts", [](DrainSnapshot& s) { s.hidden[0].drainW = kInfinity; }},
        {"component confidence", [](DrainSnapshot& s) { s.components.confidence = kNaN; }},
        {"battery level", [](DrainSnapshot& s) { s.powerContext->batteryLevelPercent = kNaN; }},
        {"battery discharge", [](DrainSnapshot& s) { s.batteryStatus->dischargeWatts = kNaN; }},
    };
    for (const auto& c : cases) {
        DrainSnapshot snapshot = fullSnapshot();
        c.spoil(snapshot);
        EXPECT_THROW(toJson(snapshot), JsonEncodingError) << c.what;
    }
}

} // namespace
} // namespace voltaro
