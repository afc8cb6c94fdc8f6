/*
 * Pins the rules of the sampling configuration: its defaults, the limits applied on construction,
 * the interval and cache lifetime derived from the mode, and the JSON form. Decoding is expected
 * to fill missing or null keys with defaults first and clamp afterwards, so decoded results are
 * compared with configurations built by the constructor. Wrong types throw JsonDecodingError
 * instead of falling back to a default. ToolbarDisplaySettings is tested at the end and is
 * stricter, since it accepts no missing or null flag.
 */
#include "core/sampling_config.h"

#include <cstdint>
#include <unordered_set>

#include <gtest/gtest.h>

namespace voltaro {
namespace {

using nlohmann::json;

// Names only what a test cares about. The defaults from mode onwards equal those of
// SamplingConfig(), so makeConfig(5, 30) is the default configuration and the decoding cases rely
// on that. Developer mode is fixed to false; a test that needs it calls the constructor directly.
SamplingConfig makeConfig(std::int64_t minimum, std::int64_t maximum,
                          SamplingMode mode = SamplingMode::background,
                          std::int64_t background = 20, std::int64_t interactive = 8,
                          std::int64_t burst = 8, std::int64_t powermetrics = 30,
                          std::int64_t hidden = 300, std::int64_t usb = 300,
                          bool onBattery = true) {
    return SamplingConfig(minimum, maximum, false, mode, background, interactive, burst,
                          powermetrics, hidden, usb, onBattery);
}

TEST(SamplingConfigTest, DefaultConfiguration) {
    const SamplingConfig config;
    EXPECT_EQ(config.minIntervalSec(), 5);
    EXPECT_EQ(config.maxIntervalSec(), 30);
    EXPECT_FALSE(config.developerMode());
    EXPECT_EQ(config.samplingMode(), SamplingMode::background);
    EXPECT_EQ(config.backgroundIntervalSec(), 20);
    EXPECT_EQ(config.interactiveIntervalSec(), 8);
    EXPECT_EQ(config.burstIntervalSec(), 8);
    EXPECT_EQ(config.powermetricsIntervalSec(), 30);
    EXPECT_EQ(config.hiddenRefreshIntervalSec(), 300);
    EXPECT_EQ(config.usbRefreshIntervalSec(), 300);
    EXPECT_TRUE(config.isOnBatteryPower());
    EXPECT_TRUE(config.isOnBattery());
}

TEST(SamplingConfigTest, ConstructionClampsMinimumAndMaximum) {
    struct Case {
        std::int64_t minimum, maximum, expectedMinimum, expectedMaximum;
    };
    // The minimum is raised to at least 1 first, then the maximum to at least that minimum. So
    // {10, 5} gives 10 and 10, and {-3, 7} gives 1 and 7. The extreme values show that neither
    // step may overflow.
    const Case cases[] = {
        {0, 0, 1, 1},
        {10, 5, 10, 10},
        {-3, 7, 1, 7},
        {INT64_MIN, INT64_MIN, 1, 1},
        {2, INT64_MAX, 2, INT64_MAX},
    };
    for (const auto& c : cases) {
        const SamplingConfig config = makeConfig(c.minimum, c.maximum);
        EXPECT_EQ(config.minIntervalSec(), c.expectedMinimum) << c.minimum;
        EXPECT_EQ(config.maxIntervalSec(), c.expectedMaximum) << c.maximum;
    }
}

TEST(SamplingConfigTest, ConstructionClampsIntervals) {
    // Two floors apply. The first four intervals stop at 1 second, so 0 and -1 become 1. The
    // hidden and USB refresh intervals stop at 30, so 10 and 29 become 30.
    const SamplingConfig low =
        makeConfig(5, 30, SamplingMode::background, 0, -1, 1, 0, 10, 29, true);
    EXPECT_EQ(low.backgroundIntervalSec(), 1);
    EXPECT_EQ(low.interactiveIntervalSec(), 1);
    EXPECT_EQ(low.burstIntervalSec(), 1);
    EXPECT_EQ(low.powermetricsIntervalSec(), 1);
    EXPECT_EQ(low.hiddenRefreshIntervalSec(), 30);
    EXPECT_EQ(low.usbRefreshIntervalSec(), 30);

    // Values at or above their floor pass through unchanged, even when they lie outside the 5 to
    // 30 range of minimum and maximum, as 2, 3, 4 and 31 do.
    const SamplingConfig kept = makeConfig(5, 30, SamplingMode::background, 2, 3, 4, 5, 31, 30);
    EXPECT_EQ(kept.backgroundIntervalSec(), 2);
    EXPECT_EQ(kept.interactiveIntervalSec(), 3);
    EXPECT_EQ(kept.burstIntervalSec(), 4);
    EXPECT_EQ(kept.powermetricsIntervalSec(), 5);
    EXPECT_EQ(kept.hiddenRefreshIntervalSec(), 31);
    EXPECT_EQ(kept.usbRefreshIntervalSec(), 30);
}

TEST(SamplingConfigTest, ActiveIntervalAndPowermetricsTTLFollowTheMode) {
    struct Case {
        SamplingMode mode;
        std::int64_t powermetrics;
        std::int64_t expectedActive;
        std::int64_t expectedTTL;
    };
    // In background mode the cache lifetime is the powermetrics interval itself, even at 3600. In
    // interactive and burst mode it is capped at 10 seconds: 30 gives 10, while 5 stays 5. An
    // interval of 0 is clamped to 1 on construction, so its lifetime is 1.
    const Case cases[] = {
        {SamplingMode::background, 30, 20, 30},     {SamplingMode::interactive, 30, 8, 10},
        {SamplingMode::burst, 30, 4, 10},           {SamplingMode::background, 5, 20, 5},
        {SamplingMode::interactive, 5, 8, 5},       {SamplingMode::burst, 5, 4, 5},
        {SamplingMode::interactive, 10, 8, 10},     {SamplingMode::burst, 0, 4, 1},
        {SamplingMode::background, 3600, 20, 3600},
    };
    for (const auto& c : cases) {
        // Burst is 4 here instead of the helper's 8, otherwise it could not be told apart from
        // interactive.
        const SamplingConfig config = makeConfig(5, 30, c.mode, 20, 8, 4, c.powermetrics);
        EXPECT_EQ(config.activeIntervalSec(), c.expectedActive) << rawValue(c.mode);
        EXPECT_EQ(config.powermetricsCacheTTLSeconds(), c.expectedTTL)
            << rawValue(c.mode) << " " << c.powermetrics;
    }
}

TEST(SamplingConfigTest, ModeRawValues) {
    for (SamplingMode mode :
         {SamplingMode::background, SamplingMode::interactive, SamplingMode::burst}) {
        EXPECT_EQ(samplingModeFromRaw(rawValue(mode)), mode);
        EXPECT_EQ(toJson(mode), std::string(rawValue(mode)));
        EXPECT_EQ(fromJson<SamplingMode>(toJson(mode)), mode);
    }
    EXPECT_EQ(rawValue(SamplingMode::interactive), "interactive");
    // Matching is exact: no change of case, no trimming, and an unknown text gives nullopt and not
    // a fallback mode.
    for (const char* text : {"fast", "Burst", "", " background"}) {
        EXPECT_EQ(samplingModeFromRaw(text), std::nullopt) << text;
    }
    // Equal modes must also hash alike, so adding burst twice leaves one element.
    EXPECT_EQ(std::unordered_set<SamplingMode>({SamplingMode::burst, SamplingMode::burst}).size(),
              1U);
}

TEST(SamplingConfigTest, DecodingFillsDefaultsThenClamps) {
    struct Case {
        const char* object;
        SamplingConfig expected;
    };
    // Clamping has to run after the defaults are in place. With only minIntervalSec 40 given, the
    // maximum starts at its default of 30 and is then raised to 40. A hidden refresh interval of 5
    // becomes 30. Unknown keys are ignored, and null counts as missing.
    const Case cases[] = {
        {"{}", SamplingConfig()},
        {R"({"minIntervalSec": 40})", makeConfig(40, 40)},
        {R"({"minIntervalSec": 0, "maxIntervalSec": 0})", makeConfig(1, 1)},
        {R"({"hiddenRefreshIntervalSec": 5})",
         makeConfig(5, 30, SamplingMode::background, 20, 8, 8, 30, 30)},
        {R"({"isOnBatteryPower": null, "developerMode": null, "samplingMode": null})",
         SamplingConfig()},
        {R"({"samplingMode": "burst", "unknown": [1, 2]})", makeConfig(5, 30, SamplingMode::burst)},
        {R"({"isOnBatteryPower": false})",
         makeConfig(5, 30, SamplingMode::background, 20, 8, 8, 30, 300, 300, false)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fromJson<SamplingConfig>(json::parse(c.object)), c.expected) << c.object;
    }
}

TEST(SamplingConfigTest, DecodingRejectsWrongTypes) {
    // The burst interval here is 2^64 - 1, a valid JSON integer that does not fit in std::int64_t,
    // so it must be refused and not wrapped. Flags take only JSON booleans, neither 1 nor the text
    // "true".
    for (const char* object : {
             R"({"samplingMode": "fast"})",
             R"({"samplingMode": 1})",
             R"({"minIntervalSec": "5"})",
             R"({"maxIntervalSec": 5.5})",
             R"({"burstIntervalSec": 18446744073709551615})",
             R"({"developerMode": 1})",
             R"({"isOnBatteryPower": "true"})",
             R"([])",
         }) {
        EXPECT_THROW(fromJson<SamplingConfig>(json::parse(object)), JsonDecodingError) << object;
    }
}

TEST(SamplingConfigTest, EncodingWritesAllKeysAndRoundTrips) {
    // These cover the defaults, values sitting on their lower limits, and a minimum of INT64_MAX
    // that pulls the maximum up from 3. INT64_MAX has no exact double, so it comes back intact
    // only as an integer.
    const SamplingConfig configs[] = {
        SamplingConfig(),
        SamplingConfig(1, 5, true, SamplingMode::interactive, 1, 1, 1, 1, 30, 30, false),
        makeConfig(INT64_MAX, 3, SamplingMode::burst, 9, 8, 7, 6, 1000, 31),
    };
    for (const auto& config : configs) {
        const json encoded = toJson(config);
        // One key for each of the 11 constructor arguments. Unlike a process sample, nothing is
        // left out for holding a default.
        EXPECT_EQ(encoded.size(), 11U);
        EXPECT_EQ(fromJson<SamplingConfig>(json::parse(encoded.dump())), config);
    }
    EXPECT_EQ(toJson(SamplingConfig())["samplingMode"], "background");
}

TEST(SamplingConfigTest, EqualitySeesThePowerSource) {
    // The two configurations differ only in the last argument, so nothing but the power source can
    // make them unequal.
    const SamplingConfig onBattery =
        makeConfig(1, 5, SamplingMode::interactive, 1, 1, 1, 1, 30, 30, true);
    const SamplingConfig onAdapter =
        makeConfig(1, 5, SamplingMode::interactive, 1, 1, 1, 1, 30, 30, false);
    EXPECT_NE(onBattery, onAdapter);
    EXPECT_EQ(onBattery, makeConfig(1, 5, SamplingMode::interactive, 1, 1, 1, 1, 30, 30, true));
}

TEST(ToolbarDisplaySettingsTest, JsonRequiresAllThreeFlags) {
    EXPECT_EQ(ToolbarDisplaySettings::defaultSettings(),
              (ToolbarDisplaySettings{true, true, true}));
    const ToolbarDisplaySettings settings{true, false, true};
    EXPECT_EQ(fromJson<ToolbarDisplaySettings>(json::parse(toJson(settings).dump())), settings);

    // The first three objects fail on showWatts alone: missing, null, or a number. The last is a
    // JSON string and not an object.
    for (const char* object : {
             R"({"showPercentage": true, "showColors": false})",
             R"({"showPercentage": true, "showColors": false, "showWatts": null})",
             R"({"showPercentage": true, "showColors": false, "showWatts": 1})",
             R"("true")",
         }) {
        EXPECT_THROW(fromJson<ToolbarDisplaySettings>(json::parse(object)), JsonDecodingError)
            << object;
    }
}

} // namespace
} // namespace voltaro
