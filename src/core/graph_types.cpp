/*
 * Decides when chart data counts as equal, treating text that differs only in Unicode
 * normalization as the same, and derives the lower-cased ids of series and groups.
 * canonicallyEquivalent() tries cheap byte tests first and normalizes through canonicalForm() only
 * when they settle nothing. The two large comparisons use canonicallyEqualMaps() for string-keyed
 * maps and the members' own equality for the rest.
 */
#include "core/graph_types.h"

#include <climits>
#include <utility>

#include <unicode/utf8.h>

#include "core/text.h"

namespace voltaro {
namespace {

bool isAscii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

bool isWellFormedUtf8(std::string_view text) {
    // ICU offsets are 32-bit. Longer text is reported as not well formed, so canonicalForm()
    // returns it unchanged.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
        return false;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t offset = 0;
    while (offset < length) {
        UChar32 codePoint = 0;
        // U8_NEXT moves offset past the sequence it read and yields a negative code point for an
        // ill-formed one.
        U8_NEXT(bytes, offset, length, codePoint);
        if (codePoint < 0) {
            return false;
        }
    }
    return true;
}

} // namespace

// For example, "e" followed by U+0301 (bytes 65 CC 81) becomes the single character U+00E9 (bytes
// C3 A9).
std::string canonicalForm(std::string_view text) {
    // ASCII is already in normal form; other malformed bytes stay as they are so that two
    // different ones never both read as U+FFFD and compare equal.
    if (isAscii(text) || !isWellFormedUtf8(text)) {
        return std::string(text);
    }
    return text::nfc(text);
}

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
    if (a == b) {
        return true;
    }
    // Both sides must be ASCII to stop here: the Kelvin sign U+212A normalizes to the plain letter
    // "K", so ASCII text can equal non-ASCII text.
    if (isAscii(a) && isAscii(b)) {
        return false;
    }
    return canonicalForm(a) == canonicalForm(b);
}

// The id is built from this->label, since the parameter of the same name has been moved from by
// then. This relies on id_ being declared after label.
ChartSeries::ChartSeries(std::string label, std::vector<ChartPoint> points)
    : label(std::move(label)), points(std::move(points)), id_(text::lowercased(this->label)) {}

ProcessGroup::ProcessGroup(std::string canonicalName, double totalDrainW, double totalEnergyWh,
                           ProcessDrain iconProcess, std::vector<ProcessDrain> processes)
    : canonicalName(std::move(canonicalName)), totalDrainW(totalDrainW),
      totalEnergyWh(totalEnergyWh), iconProcess(std::move(iconProcess)),
      processes(std::move(processes)), id_(text::lowercased(this->canonicalName)) {}

// Timings in metrics count too, so two runs over the same data can compare unequal. A field added
// to the struct must be added here, or a difference in it goes unnoticed.
bool operator==(const DetailsPipelineOutput& a, const DetailsPipelineOutput& b) {
    return a.systemPowerPoints == b.systemPowerPoints &&
           a.processPowerPoints == b.processPowerPoints &&
           a.componentPowerPoints == b.componentPowerPoints &&
           a.unattributedPowerPoints == b.unattributedPowerPoints &&
           a.batteryLevelPoints == b.batteryLevelPoints && a.onBatteryPower == b.onBatteryPower &&
           a.batteryDrainRatePerHour == b.batteryDrainRatePerHour &&
           a.appPowerSeries == b.appPowerSeries && a.appEnergySeries == b.appEnergySeries &&
           a.processGroups == b.processGroups && a.hiddenDrains == b.hiddenDrains &&
           canonicallyEqualMaps(a.hiddenTotalWhByID, b.hiddenTotalWhByID) &&
           a.componentAverages == b.componentAverages && a.energySummary == b.energySummary &&
           a.rangeSnapshot == b.rangeSnapshot && a.metrics == b.metrics &&
           a.snapshotCount == b.snapshotCount && a.windowStart == b.windowStart &&
           a.windowEnd == b.windowEnd;
}

// As above, a new field needs its own term here, and a string-keyed map needs
// canonicallyEqualMaps(), because plain == would compare the keys byte by byte.
bool operator==(const GraphBuildPayload& a, const GraphBuildPayload& b) {
    return a.selectedRangeSnapshot == b.selectedRangeSnapshot &&
           a.rangeEnergySummary == b.rangeEnergySummary &&
           a.rangeComponentAverage == b.rangeComponentAverage &&
           canonicallyEqualMaps(a.processTotalWhByID, b.processTotalWhByID) &&
           canonicallyEqualMaps(a.processSubprocessesByID, b.processSubprocessesByID) &&
           canonicallyEqualMaps(a.hiddenTotalWhByID, b.hiddenTotalWhByID) &&
           a.rangeProcesses == b.rangeProcesses && a.rangeHidden == b.rangeHidden &&
           a.batteryLevel == b.batteryLevel &&
           a.batteryDrainRatePerHour == b.batteryDrainRatePerHour &&
           a.smoothedTrend == b.smoothedTrend && a.energyTrend == b.energyTrend &&
           a.appPowerTrend == b.appPowerTrend && a.appEnergyTrend == b.appEnergyTrend &&
           a.metrics == b.metrics;
}

} // namespace voltaro
