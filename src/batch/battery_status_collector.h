#pragma once

#include "batch/property_list.h"
#include "collectors/shell_runner.h"
#include "core/drain_snapshot.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace voltaro {

// Reads the battery's registry record from `ioreg` (property-list output) into one sample.
// Holds no state; blocks the caller while the tool runs.
class BatteryStatusCollector {
public:
    static constexpr std::string_view ioregPath = "/usr/sbin/ioreg";

    explicit BatteryStatusCollector(std::shared_ptr<const ShellRunning> shell)
        : shell_(std::move(shell)) {}

    // Throws the runner's ShellRunnerError, ShellRunnerError::nonZeroExit for a failed run,
    // PropertyListError for output that is no property list, and
    // ShellRunnerError::failedToLaunch("Unable to parse AppleSmartBattery plist output.") when
    // the list holds no battery record.
    BatteryStatusSample collectStatus() const;

    // The sample of one battery record (a dictionary).
    static BatteryStatusSample sampleFromRecord(const PropertyListValue& record);

    static std::optional<std::int64_t> intValue(std::string_view key,
                                                const PropertyListValue& dictionary);
    static std::optional<bool> boolValue(std::string_view key, const PropertyListValue& dictionary);
    static std::optional<std::string> stringValue(std::string_view key,
                                                  const PropertyListValue& dictionary);

private:
    std::shared_ptr<const ShellRunning> shell_;
};

} // namespace voltaro
