/*
 * Builds sampling configurations with valid intervals, picks the interval for the current mode and
 * converts the settings to and from JSON. Clamping happens once, in the long constructor; the
 * default constructor and the JSON decoder both pass through it, so the other methods can rely on
 * the stored numbers. Mode names have a single spelling, in rawValue, which both parsing and
 * encoding use. Decoding a configuration tolerates missing keys, while decoding toolbar settings
 * requires each of them.
 */
#include "core/sampling_config.h"

#include <fmt/format.h>

namespace voltaro {
namespace {

// Floor in seconds for the hidden and USB refresh intervals; the other intervals may go down to 1.
constexpr std::int64_t kMinimumRefreshIntervalSec = 30;

// Raises a value to the floor and leaves larger ones alone: atLeast(0, 1) is 1, atLeast(45, 30) is
// 45. There is no upper limit.
std::int64_t atLeast(std::int64_t value, std::int64_t floor) {
    return value < floor ? floor : value;
}

} // namespace

std::string_view rawValue(SamplingMode mode) {
    switch (mode) {
    case SamplingMode::background:
        return "background";
    case SamplingMode::interactive:
        return "interactive";
    case SamplingMode::burst:
        return "burst";
    }
    // Reached only by a number cast to SamplingMode that matches no enumerator.
    return "";
}

// Matches exactly, including case, by comparing with rawValue. A new mode has to be added to this
// list as well as to rawValue; otherwise it would be written to JSON but rejected when read back.
std::optional<SamplingMode> samplingModeFromRaw(std::string_view raw) {
    for (SamplingMode mode :
         {SamplingMode::background, SamplingMode::interactive, SamplingMode::burst}) {
        if (rawValue(mode) == raw) {
            return mode;
        }
    }
    return std::nullopt;
}

// Delegates so the defaults take the same path as other values; they all meet their floors and
// come out unchanged.
SamplingConfig::SamplingConfig()
    : SamplingConfig(5, 30, false, SamplingMode::background, 20, 8, 8, 30, 300, 300, true) {}

// Members initialise in declaration order, so minIntervalSec_ is already clamped when
// maxIntervalSec_ is compared with it: a minimum of 0 and a maximum of -5 both become 1. Declaring
// the maximum first would read an unset minimum. The mode intervals are not held within that
// range: a background interval of 100 stays 100 with a maximum of 30.
SamplingConfig::SamplingConfig(std::int64_t minIntervalSec, std::int64_t maxIntervalSec,
                               bool developerMode, SamplingMode samplingMode,
                               std::int64_t backgroundIntervalSec,
                               std::int64_t interactiveIntervalSec, std::int64_t burstIntervalSec,
                               std::int64_t powermetricsIntervalSec,
                               std::int64_t hiddenRefreshIntervalSec,
                               std::int64_t usbRefreshIntervalSec, bool isOnBatteryPower)
    : minIntervalSec_(atLeast(minIntervalSec, 1)),
      maxIntervalSec_(atLeast(maxIntervalSec, minIntervalSec_)), developerMode_(developerMode),
      samplingMode_(samplingMode), backgroundIntervalSec_(atLeast(backgroundIntervalSec, 1)),
      interactiveIntervalSec_(atLeast(interactiveIntervalSec, 1)),
      burstIntervalSec_(atLeast(burstIntervalSec, 1)),
      powermetricsIntervalSec_(atLeast(powermetricsIntervalSec, 1)),
      hiddenRefreshIntervalSec_(atLeast(hiddenRefreshIntervalSec, kMinimumRefreshIntervalSec)),
      usbRefreshIntervalSec_(atLeast(usbRefreshIntervalSec, kMinimumRefreshIntervalSec)),
      isOnBatteryPower_(isOnBatteryPower) {}

std::int64_t SamplingConfig::activeIntervalSec() const {
    switch (samplingMode_) {
    case SamplingMode::background:
        return backgroundIntervalSec_;
    case SamplingMode::interactive:
        return interactiveIntervalSec_;
    case SamplingMode::burst:
        return burstIntervalSec_;
    }
    return backgroundIntervalSec_;
}

// Background mode reuses a measurement for the full interval. In the other modes the result lies
// between 1 and 10: an interval of 30 gives 10, an interval of 4 gives 4.
std::int64_t SamplingConfig::powermetricsCacheTTLSeconds() const {
    if (samplingMode_ == SamplingMode::background) {
        return powermetricsIntervalSec_;
    }
    // Visible windows want fresh per-process figures: reuse a measurement for 10 s at most.
    const std::int64_t capped = powermetricsIntervalSec_ > 10 ? 10 : powermetricsIntervalSec_;
    return atLeast(capped, 1);
}

nlohmann::json toJson(SamplingMode mode) {
    return std::string(rawValue(mode));
}

nlohmann::json toJson(const SamplingConfig& config) {
    return nlohmann::json{
        {"minIntervalSec", config.minIntervalSec()},
        {"maxIntervalSec", config.maxIntervalSec()},
        {"developerMode", config.developerMode()},
        {"samplingMode", toJson(config.samplingMode())},
        {"backgroundIntervalSec", config.backgroundIntervalSec()},
        {"interactiveIntervalSec", config.interactiveIntervalSec()},
        {"burstIntervalSec", config.burstIntervalSec()},
        {"powermetricsIntervalSec", config.powermetricsIntervalSec()},
        {"hiddenRefreshIntervalSec", config.hiddenRefreshIntervalSec()},
        {"usbRefreshIntervalSec", config.usbRefreshIntervalSec()},
        {"isOnBatteryPower", config.isOnBatteryPower()},
    };
}

nlohmann::json toJson(const ToolbarDisplaySettings& settings) {
    return nlohmann::json{
        {"showPercentage", settings.showPercentage},
        {"showColors", settings.showColors},
        {"showWatts", settings.showWatts},
    };
}

// An unknown name throws instead of falling back to a default mode, and the message quotes the
// text that was found.
template <> SamplingMode fromJson<SamplingMode>(const nlohmann::json& value) {
    const std::string raw = json::asString(value, "samplingMode");
    if (const auto mode = samplingModeFromRaw(raw)) {
        return *mode;
    }
    throw JsonDecodingError(fmt::format("\"samplingMode\" has the unknown value \"{}\"", raw));
}

// Fallbacks are filled in before clamping, so a given value can shift a default: with only
// "minIntervalSec" set to 40, the default maximum of 30 is raised to 40.
template <> SamplingConfig fromJson<SamplingConfig>(const nlohmann::json& value) {
    json::requireObject(value, "SamplingConfig");
    const SamplingConfig defaults;
    const auto integer = [&](std::string_view key, std::int64_t fallback) {
        return json::optionalInt64(value, key).value_or(fallback);
    };
    const auto flag = [&](std::string_view key, bool fallback) {
        return json::optionalBool(value, key).value_or(fallback);
    };
    // A null pointer means the default mode. A mode that is present goes through the strict
    // decoder, so a misspelt one fails the whole configuration.
    const nlohmann::json* mode = json::optionalValue(value, "samplingMode");
    return SamplingConfig(integer("minIntervalSec", defaults.minIntervalSec()),
                          integer("maxIntervalSec", defaults.maxIntervalSec()),
                          flag("developerMode", defaults.developerMode()),
                          mode ? fromJson<SamplingMode>(*mode) : defaults.samplingMode(),
                          integer("backgroundIntervalSec", defaults.backgroundIntervalSec()),
                          integer("interactiveIntervalSec", defaults.interactiveIntervalSec()),
                          integer("burstIntervalSec", defaults.burstIntervalSec()),
                          integer("powermetricsIntervalSec", defaults.powermetricsIntervalSec()),
                          integer("hiddenRefreshIntervalSec", defaults.hiddenRefreshIntervalSec()),
                          integer("usbRefreshIntervalSec", defaults.usbRefreshIntervalSec()),
                          flag("isOnBatteryPower", defaults.isOnBatteryPower()));
}

// The defaults of the struct's members are not used here, since all three keys are required. The
// values are in member order; three bools swapped by mistake would still compile.
template <> ToolbarDisplaySettings fromJson<ToolbarDisplaySettings>(const nlohmann::json& value) {
    json::requireObject(value, "ToolbarDisplaySettings");
    return ToolbarDisplaySettings{
        json::requiredBool(value, "showPercentage"),
        json::requiredBool(value, "showColors"),
        json::requiredBool(value, "showWatts"),
    };
}

} // namespace voltaro
