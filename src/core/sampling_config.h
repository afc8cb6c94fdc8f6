#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_coding.h"

namespace voltaro {

// Posted when the user's sampling interval changes: the settings post it, the view model
// observes it.
inline constexpr const char* pollingIntervalChangedNotificationName =
    "VTR.appleSiliconPollingIntervalChanged";

enum class SamplingMode {
    background,
    interactive,
    burst,
};

std::string_view rawValue(SamplingMode mode);
std::optional<SamplingMode> samplingModeFromRaw(std::string_view raw);

// The sampling cadence the view model hands to the coordinator. Every configuration is built
// through the clamping constructor, so a non-positive interval or a maximum below the minimum
// cannot exist.
class SamplingConfig {
public:
    // The default configuration: 5, 30, false, background, 20, 8, 8, 30, 300, 300, true.
    SamplingConfig();
    SamplingConfig(std::int64_t minIntervalSec, std::int64_t maxIntervalSec, bool developerMode,
                   SamplingMode samplingMode, std::int64_t backgroundIntervalSec,
                   std::int64_t interactiveIntervalSec, std::int64_t burstIntervalSec,
                   std::int64_t powermetricsIntervalSec, std::int64_t hiddenRefreshIntervalSec,
                   std::int64_t usbRefreshIntervalSec, bool isOnBatteryPower);

    std::int64_t minIntervalSec() const { return minIntervalSec_; }
    std::int64_t maxIntervalSec() const { return maxIntervalSec_; }
    bool developerMode() const { return developerMode_; }
    SamplingMode samplingMode() const { return samplingMode_; }
    std::int64_t backgroundIntervalSec() const { return backgroundIntervalSec_; }
    std::int64_t interactiveIntervalSec() const { return interactiveIntervalSec_; }
    std::int64_t burstIntervalSec() const { return burstIntervalSec_; }
    std::int64_t powermetricsIntervalSec() const { return powermetricsIntervalSec_; }
    std::int64_t hiddenRefreshIntervalSec() const { return hiddenRefreshIntervalSec_; }
    std::int64_t usbRefreshIntervalSec() const { return usbRefreshIntervalSec_; }
    bool isOnBatteryPower() const { return isOnBatteryPower_; }

    // The interval of the active mode.
    std::int64_t activeIntervalSec() const;
    // How long a per-process energy measurement may be reused.
    std::int64_t powermetricsCacheTTLSeconds() const;
    bool isOnBattery() const { return isOnBatteryPower_; }

    friend bool operator==(const SamplingConfig&, const SamplingConfig&) = default;

private:
    std::int64_t minIntervalSec_;
    std::int64_t maxIntervalSec_;
    bool developerMode_;
    SamplingMode samplingMode_;
    std::int64_t backgroundIntervalSec_;
    std::int64_t interactiveIntervalSec_;
    std::int64_t burstIntervalSec_;
    std::int64_t powermetricsIntervalSec_;
    std::int64_t hiddenRefreshIntervalSec_;
    std::int64_t usbRefreshIntervalSec_;
    bool isOnBatteryPower_;
};

struct ToolbarDisplaySettings {
    bool showPercentage = true;
    bool showColors = true;
    bool showWatts = true;

    static ToolbarDisplaySettings defaultSettings() { return {true, true, true}; }

    friend bool operator==(const ToolbarDisplaySettings&, const ToolbarDisplaySettings&) = default;
};

nlohmann::json toJson(SamplingMode mode);
nlohmann::json toJson(const SamplingConfig& config);
nlohmann::json toJson(const ToolbarDisplaySettings& settings);

template <> SamplingMode fromJson<SamplingMode>(const nlohmann::json& json);
template <> SamplingConfig fromJson<SamplingConfig>(const nlohmann::json& json);
template <> ToolbarDisplaySettings fromJson<ToolbarDisplaySettings>(const nlohmann::json& json);

} // namespace voltaro

template <> struct std::hash<voltaro::SamplingMode> {
    std::size_t operator()(voltaro::SamplingMode mode) const noexcept {
        return std::hash<int>{}(static_cast<int>(mode));
    }
};
