#pragma once

#include "core/drain_snapshot.h"
#include "platform/power_sources.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace voltaro {

// Reads the battery's state straight from the operating system: the first power source's
// description, the battery service's properties and the connected adapter, combined into one
// BatteryStatusSample per call. Nothing is kept between calls except the battery service, which is
// looked up once.
class DirectBatteryStatusReader {
public:
    // Reads this machine's power supplies.
    DirectBatteryStatusReader();
    explicit DirectBatteryStatusReader(std::unique_ptr<PowerSources> powerSources);

    // Absent when the machine reports no power source.
    std::optional<BatteryStatusSample> sample();

    // The charge level in percent from the displayed capacities, falling back to the raw ones.
    static double resolveLevelPercent(std::optional<std::int64_t> displayCurrentCapacity,
                                      std::optional<std::int64_t> displayMaxCapacity,
                                      std::optional<std::int64_t> rawCurrentCapacityMah,
                                      std::optional<std::int64_t> rawMaxCapacityMah,
                                      bool isCharged);

private:
    // A property of the battery service as an integer: an integer as it is, a floating-point
    // number's integer part, or a string of decimal digits with an optional sign.
    static std::optional<std::int64_t> intValue(const PowerSourceDictionary& properties,
                                                std::string_view key);
    // A property as a Boolean: a Boolean as it is, or whether a number is non-zero.
    static std::optional<bool> boolValue(const PowerSourceDictionary& properties,
                                         std::string_view key);
    static std::optional<std::string> stringValue(const PowerSourceDictionary& properties,
                                                  std::string_view key);

    std::mutex lock_;
    std::unique_ptr<PowerSources> powerSources_;
    std::optional<std::string> service_;
};

} // namespace voltaro
