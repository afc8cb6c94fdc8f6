#pragma once

#include "collectors/shell_runner.h"
#include "collectors/smc_reader.h"
#include "core/date.h"

#include <memory>
#include <mutex>
#include <vector>

namespace voltaro {

// The display's power now, from the controller's display-power key.
class DisplayPowerEstimator {
public:
    // Without a reader the estimator opens its own controller connection. The command runner is
    // kept with the estimator; the estimate does not use it.
    explicit DisplayPowerEstimator(std::shared_ptr<const ShellRunning> shell = nullptr,
                                   std::shared_ptr<SMCDisplayPowerReading> smcReader = nullptr);

    // Watts; 0 when the key cannot be read or holds a negative or non-finite value.
    double estimateWatts() const;

private:
    std::shared_ptr<SMCDisplayPowerReading> smcReader_;
    std::shared_ptr<const ShellRunning> shell_;
};

// The power drawn through the left and right Thunderbolt ports together.
class USBPowerEstimator {
public:
    // A given reader is used as it is. Without one, the estimator opens its own controller
    // connection only when `shell` is the system's DefaultShellRunner; with any other runner it
    // has no reader and always reports 0. The runner itself is not kept.
    explicit USBPowerEstimator(const std::shared_ptr<const ShellRunning>& shell,
                               std::shared_ptr<SMCUSBPowerReading> smcReader = nullptr);

    // Watts; each port that cannot be read or reads negative or non-finite counts as 0.
    double estimateWatts() const;

private:
    std::shared_ptr<SMCUSBPowerReading> smcReader_;
};

struct StatsSystemTotalSnapshot {
    double instantaneousW = 0.0;
    double averageW = 0.0;
    double totalConsumptionWh = 0.0;
    bool available = false;

    static StatsSystemTotalSnapshot empty() { return {}; }
    // The present power when it exceeds 0.01 W, otherwise the average; never below 0.
    double preferredVisibleW() const;

    friend bool operator==(const StatsSystemTotalSnapshot&,
                           const StatsSystemTotalSnapshot&) = default;
};

// The machine's total power now, its average since the reader started and the energy integrated
// since then. Readings that fail or are not positive change nothing.
class StatsSystemTotalPowerReader {
public:
    // Without a reader it opens its own controller connection. `startDate` starts integration.
    explicit StatsSystemTotalPowerReader(std::shared_ptr<SMCTotalPowerReading> smcReader,
                                         Date startDate);

    StatsSystemTotalSnapshot sample(Date now);

private:
    std::mutex lock_;
    std::shared_ptr<SMCTotalPowerReading> smcReader_;
    const Date firstReadAt_;
    Date lastReadAt_;
    double totalConsumptionWh_ = 0.0;
    double lastInstantaneousW_ = 0.0;
    double lastAverageW_ = 0.0;
};

// A fixed linear estimate of the total discharge from the CPU use of the top processes.
struct BatteryDrainEstimator {
    // 2.4 W plus 0.22 W per CPU percent (negative percentages count as 0), held to 2...65 W.
    double estimateTotalDischargeW(const std::vector<double>& topProcessCPU) const;
};

} // namespace voltaro
