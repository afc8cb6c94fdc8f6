/*
 * Pins down how the debug benchmark switch is read and how process kinds are named, parsed and
 * guessed. A DEBUG_BENCHMARK entry in the environment map settles the switch by itself, even when
 * its text is empty or "0"; the optional JSON dictionary is consulted when the map has no such
 * entry. The process kind tests go from the enum to its text forms and back, including JSON.
 */
#include "runtime/benchmarking.h"

#include "core/json_coding.h"

#include <gtest/gtest.h>

namespace voltaro {
namespace {

using nlohmann::json;

// Case and surrounding whitespace do not count, so "\tON " is read as "on". What remains must
// match a whole accepted word: "yes please" and "1.0" fail although they begin with one.
TEST(TruthyFlagTest, AcceptsExactlyTheTruthySet) {
    for (const char* yes : {"1", "true", "TRUE", " Yes\n", "y", "on", "\tON "}) {
        EXPECT_TRUE(truthyFlagValue(yes)) << yes;
    }
    for (const char* no : {"", "0", "1.0", "2", "enabled", "off", "no", "yes please"}) {
        EXPECT_FALSE(truthyFlagValue(no)) << no;
    }
}

struct FeatureCase {
    const char* name;
    std::map<std::string, std::string> env;
    // nullopt reaches isEnabled as a null pointer, meaning no dictionary at all, which is a
    // different input from an empty object.
    std::optional<json> info;
    bool enabled;
};

class BenchmarkFeatureTest : public ::testing::TestWithParam<FeatureCase> {};

TEST_P(BenchmarkFeatureTest, EnvironmentBeforeDictionary) {
    const auto& c = GetParam();
    EXPECT_EQ(BenchmarkFeature::isEnabled(c.env, c.info ? &*c.info : nullptr), c.enabled);
}

// Dictionary values are judged by type: text follows the same rule as the environment, numbers
// count when non-zero, and an array is off even if it holds true. So the number 2 switches
// benchmarking on, while the text "2" is not a truthy flag.
INSTANTIATE_TEST_SUITE_P(
    Cases, BenchmarkFeatureTest,
    ::testing::Values(
        FeatureCase{"Nothing", {}, std::nullopt, false},
        FeatureCase{"EmptyDictionary", {}, json::object(), false},
        FeatureCase{"EnvYes", {{"DEBUG_BENCHMARK", " Yes\n"}}, std::nullopt, true},
        FeatureCase{"EnvZeroBeatsPlistTrue",
                    {{"DEBUG_BENCHMARK", "0"}},
                    json{{"DEBUG_BENCHMARK", true}},
                    false},
        FeatureCase{"EnvEmptyBeatsPlistTrue",
                    {{"DEBUG_BENCHMARK", ""}},
                    json{{"DEBUG_BENCHMARK", true}},
                    false},
        FeatureCase{"PlistTrue", {}, json{{"DEBUG_BENCHMARK", true}}, true},
        FeatureCase{"PlistStringOn", {}, json{{"DEBUG_BENCHMARK", "  ON "}}, true},
        FeatureCase{"PlistTwo", {}, json{{"DEBUG_BENCHMARK", 2}}, true},
        FeatureCase{"PlistZero", {}, json{{"DEBUG_BENCHMARK", 0}}, false},
        FeatureCase{"PlistZeroFloat", {}, json{{"DEBUG_BENCHMARK", 0.0}}, false},
        FeatureCase{"PlistArray", {}, json{{"DEBUG_BENCHMARK", json::array({true})}}, false},
        FeatureCase{"OtherKeysIgnored", {{"DEBUG", "1"}}, json{{"BENCHMARK", true}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BenchmarkProcessKindTest, RawValuesNamesAndPaths) {
    EXPECT_EQ(rawValue(BenchmarkProcessKind::app), "app");
    EXPECT_EQ(displayName(BenchmarkProcessKind::daemon), "Daemon");
    EXPECT_EQ(componentProfilePath(BenchmarkProcessKind::app),
              "/tmp/vtr-component-profile-app.jsonl");
    EXPECT_EQ(componentProfilePath(BenchmarkProcessKind::daemon),
              "/tmp/vtr-component-profile-daemon.jsonl");
    EXPECT_EQ(benchmarkProcessKindFromRawValue("daemon"), BenchmarkProcessKind::daemon);
    // Unlike the flag text, raw values are matched exactly, with no case folding or trimming.
    EXPECT_FALSE(benchmarkProcessKindFromRawValue("App"));
    EXPECT_FALSE(benchmarkProcessKindFromRawValue("app "));
}

// "daemon" counts anywhere in the name and in any case. A trailing "d" alone is not enough, and a
// name without the word falls back to app.
TEST(BenchmarkProcessKindTest, KindFromProcessName) {
    EXPECT_EQ(benchmarkProcessKindForProcessName("VoltaroDaemon"), BenchmarkProcessKind::daemon);
    EXPECT_EQ(benchmarkProcessKindForProcessName("SyncDAEMONx"), BenchmarkProcessKind::daemon);
    EXPECT_EQ(benchmarkProcessKindForProcessName("metricsd"), BenchmarkProcessKind::app);
    EXPECT_EQ(benchmarkProcessKindForProcessName("Voltaro"), BenchmarkProcessKind::app);
}

TEST(BenchmarkProcessKindTest, JsonIsTheBareRawValue) {
    EXPECT_EQ(json(BenchmarkProcessKind::daemon).dump(), "\"daemon\"");
    EXPECT_EQ(json("app").get<BenchmarkProcessKind>(), BenchmarkProcessKind::app);
    // Wrong text and a wrong JSON type both surface as JsonDecodingError, so a caller has one
    // exception to handle.
    EXPECT_THROW(json("App").get<BenchmarkProcessKind>(), JsonDecodingError);
    EXPECT_THROW(json(1).get<BenchmarkProcessKind>(), JsonDecodingError);
}

} // namespace
} // namespace voltaro
