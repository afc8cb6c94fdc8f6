#pragma once

#include "core/drain_snapshot.h"
#include "core/graph_types.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The details window's small vocabulary: its periods, the process table's sort orders and
// filters, and the source a process row's figures come from. Plain values, no Qt; the raw
// values are the texts the window shows.
namespace voltaro {

enum class TimePeriod { hour1, hour8, day, week };

enum class ProcessSortOption { whHigh, whLow, wHigh, wLow, name };

enum class ProcessSourceFilter { all, powermetrics, fused, model };

enum class ProcessSourceKind { powermetrics, fused, model };

// Declared for a hidden-workload filter; the window offers no control for it.
enum class HiddenKindFilter { all, docker, cloudflared, launchd };

std::string_view rawValue(TimePeriod period);
std::string_view rawValue(ProcessSortOption option);
std::string_view rawValue(ProcessSourceFilter filter);
std::string_view rawValue(HiddenKindFilter filter);

// Every case in declaration order.
const std::array<TimePeriod, 4>& allTimePeriods();
const std::array<ProcessSortOption, 5>& allProcessSortOptions();
const std::array<ProcessSourceFilter, 4>& allProcessSourceFilters();
const std::array<HiddenKindFilter, 4>& allHiddenKindFilters();

// The case whose raw value is exactly `raw` (case-sensitive); absent for any other text.
std::optional<TimePeriod> timePeriodFromRaw(std::string_view raw);
std::optional<ProcessSortOption> processSortOptionFromRaw(std::string_view raw);
std::optional<ProcessSourceFilter> processSourceFilterFromRaw(std::string_view raw);
std::optional<HiddenKindFilter> hiddenKindFilterFromRaw(std::string_view raw);

// The length of the period's window.
double periodSeconds(TimePeriod period);
// The period's chart point budget: no series reaches a chart with more points.
std::int64_t graphMaxPoints(TimePeriod period);
GraphPeriodSpec graphPeriodSpec(TimePeriod period);

bool matches(ProcessSourceFilter filter, ProcessSourceKind kind);
bool matches(HiddenKindFilter filter, HiddenDrainKind kind);

// Fused when the flags hold both "powermetrics" and "resource_fusion", powermetrics when any
// flag starts with "powermetrics", else modelled.
ProcessSourceKind sourceKind(const ProcessDrain& process);
// "FUSED", "PM" or "MODEL".
std::string_view sourceBadgeText(const ProcessDrain& process);
// The process's name when it is an absolute path, else absent.
std::optional<std::string> executablePath(const ProcessDrain& process);

} // namespace voltaro
