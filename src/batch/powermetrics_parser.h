#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voltaro {

// One process row of the running-tasks table with its share of the package power.
struct PowermetricsProcessRecord {
    std::int64_t pid = 0;
    std::string name;
    double cpuMsPerSec = 0;
    double gpuMsPerSec = 0;
    double cpuPackageW = 0;
    double gpuPackageW = 0;
    double anePackageW = 0;
    // anePackageW + (gpuPackageW + cpuPackageW).
    double packageW = 0;

    friend bool operator==(const PowermetricsProcessRecord&,
                           const PowermetricsProcessRecord&) = default;
};

struct PowermetricsParseOutput {
    double cpuPackageW = 0;
    double gpuPackageW = 0;
    double anePackageW = 0;
    // The report's combined figure when above 0, else the sum of the three above.
    double combinedPackageW = 0;
    std::optional<double> totalSystemWatts;
    double totalTaskCPUmsPerSec = 0;
    double totalTaskGPUmsPerSec = 0;
    // The CPU figure of the table's ALL_TASKS row.
    std::optional<double> allTasksCPUmsPerSec;
    // In table order; a pid may occur more than once.
    std::vector<PowermetricsProcessRecord> processes;

    bool hasPackagePower() const;
    // What the CPU shares are taken of: the task CPU total, else the ALL_TASKS figure.
    double resolvedCPUAttributionDenominator() const;
    // The GPU package power was split by CPU share because the table had no GPU time.
    bool gpuPackageAllocatedByCPUShare() const;

    friend bool operator==(const PowermetricsParseOutput&,
                           const PowermetricsParseOutput&) = default;
};

// Reads the plain-text report of `powermetrics` (package power lines and the running-tasks
// table). Never fails: what it cannot read is absent or 0. Pure; no state, I/O or logging.
class PowermetricsParser {
public:
    PowermetricsParseOutput parse(std::string_view output) const;

    // Watts of a line that starts with `label`, e.g. "CPU Power: 1234 mW" gives 1.234.
    static std::optional<double> powerValue(std::string_view line, std::string_view label);
    // The first white-space-separated piece read wholly as a finite number.
    static std::optional<double> parseFirstDouble(std::string_view text);
};

} // namespace voltaro
