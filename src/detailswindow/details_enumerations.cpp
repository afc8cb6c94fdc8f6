/*
 * Keeps one table of values and texts per enumeration and derives from it the text of a value, the
 * list of cases and the way back from a text, so the three cannot disagree. Switches give each
 * period its window length and point budget, and decide which kinds a filter lets through. A
 * process's source kind is worked out from its flags, and its badge from that kind.
 */
#include "detailswindow/details_enumerations.h"

#include "naming/process_display.h"

#include <algorithm>
#include <string>
#include <utility>

namespace voltaro {
namespace {

// Row order is the order in which casesOf lists the values. An N above the number of rows given
// would still compile and add rows holding the first enumerator with an empty text.
template <typename E, std::size_t N> using RawTable = std::array<std::pair<E, std::string_view>, N>;

// These texts are parsed as well as shown: after a change here, timePeriodFromRaw no longer
// accepts the old text.
constexpr RawTable<TimePeriod, 4> kPeriods{{
    {TimePeriod::hour1, "1H"},
    {TimePeriod::hour8, "8H"},
    {TimePeriod::day, "24H"},
    {TimePeriod::week, "7D"},
}};

// The arrow is part of the text, so processSortOptionFromRaw finds nothing for the same words
// written with "->".
constexpr RawTable<ProcessSortOption, 5> kSortOptions{{
    {ProcessSortOption::whHigh, "Wh High \u2192 Low"},
    {ProcessSortOption::whLow, "Wh Low \u2192 High"},
    {ProcessSortOption::wHigh, "W High \u2192 Low"},
    {ProcessSortOption::wLow, "W Low \u2192 High"},
    {ProcessSortOption::name, "Name A-Z"},
}};

constexpr RawTable<ProcessSourceFilter, 4> kSourceFilters{{
    {ProcessSourceFilter::all, "All Sources"},
    {ProcessSourceFilter::powermetrics, "Powermetrics"},
    {ProcessSourceFilter::fused, "Fused"},
    {ProcessSourceFilter::model, "Modeled"},
}};

constexpr RawTable<HiddenKindFilter, 4> kHiddenFilters{{
    {HiddenKindFilter::all, "All Hidden"},
    {HiddenKindFilter::docker, "Docker"},
    {HiddenKindFilter::cloudflared, "Cloudflare"},
    {HiddenKindFilter::launchd, "Launchd"},
}};

// A value without a row gives an empty view. The views point at string literals, so they stay
// valid for the whole run.
template <typename E, std::size_t N> std::string_view rawOf(const RawTable<E, N>& table, E value) {
    for (const auto& [item, raw] : table) {
        if (item == value) {
            return raw;
        }
    }
    return {};
}

// Compares whole texts: "8H" gives hour8, while "8h" or "8H " gives nothing.
template <typename E, std::size_t N>
std::optional<E> fromRaw(const RawTable<E, N>& table, std::string_view raw) {
    for (const auto& [item, text] : table) {
        if (text == raw) {
            return item;
        }
    }
    return std::nullopt;
}

template <typename E, std::size_t N> std::array<E, N> casesOf(const RawTable<E, N>& table) {
    std::array<E, N> cases{};
    std::transform(table.begin(), table.end(), cases.begin(),
                   [](const auto& entry) { return entry.first; });
    return cases;
}

} // namespace

std::string_view rawValue(TimePeriod period) {
    return rawOf(kPeriods, period);
}
std::string_view rawValue(ProcessSortOption option) {
    return rawOf(kSortOptions, option);
}
std::string_view rawValue(ProcessSourceFilter filter) {
    return rawOf(kSourceFilters, filter);
}
std::string_view rawValue(HiddenKindFilter filter) {
    return rawOf(kHiddenFilters, filter);
}

// Built on the first call and kept until the program ends, so callers may hold the reference. The
// language makes the first call safe against a race between threads; the three lists below work
// the same way.
const std::array<TimePeriod, 4>& allTimePeriods() {
    static const auto cases = casesOf(kPeriods);
    return cases;
}
const std::array<ProcessSortOption, 5>& allProcessSortOptions() {
    static const auto cases = casesOf(kSortOptions);
    return cases;
}
const std::array<ProcessSourceFilter, 4>& allProcessSourceFilters() {
    static const auto cases = casesOf(kSourceFilters);
    return cases;
}
const std::array<HiddenKindFilter, 4>& allHiddenKindFilters() {
    static const auto cases = casesOf(kHiddenFilters);
    return cases;
}

std::optional<TimePeriod> timePeriodFromRaw(std::string_view raw) {
    return fromRaw(kPeriods, raw);
}
std::optional<ProcessSortOption> processSortOptionFromRaw(std::string_view raw) {
    return fromRaw(kSortOptions, raw);
}
std::optional<ProcessSourceFilter> processSourceFilterFromRaw(std::string_view raw) {
    return fromRaw(kSourceFilters, raw);
}
std::optional<HiddenKindFilter> hiddenKindFilterFromRaw(std::string_view raw) {
    return fromRaw(kHiddenFilters, raw);
}

// In seconds: 8H is 8 * 3600 = 28800 and 7D is 7 * 86400 = 604800.
double periodSeconds(TimePeriod period) {
    switch (period) {
    case TimePeriod::hour1:
        return 3600;
    case TimePeriod::hour8:
        return 28800;
    case TimePeriod::day:
        return 86400;
    case TimePeriod::week:
        return 604800;
    }
    // Reached only by a value outside the enumerators, which counts as one hour here and in
    // graphMaxPoints.
    return 3600;
}

// The budget shrinks as the period grows, so points get much coarser: 3600 s over 120 points is 30
// s each, 604800 s over 40 points is 15120 s, or 4.2 hours.
std::int64_t graphMaxPoints(TimePeriod period) {
    switch (period) {
    case TimePeriod::hour1:
        return 120;
    case TimePeriod::hour8:
        return 90;
    case TimePeriod::day:
        return 60;
    case TimePeriod::week:
        return 40;
    }
    return 120;
}

// For hour8 this gives "8H", 28800 seconds and 90 points.
GraphPeriodSpec graphPeriodSpec(TimePeriod period) {
    return GraphPeriodSpec{std::string(rawValue(period)), periodSeconds(period),
                           graphMaxPoints(period)};
}

bool matches(ProcessSourceFilter filter, ProcessSourceKind kind) {
    switch (filter) {
    case ProcessSourceFilter::all:
        return true;
    case ProcessSourceFilter::powermetrics:
        return kind == ProcessSourceKind::powermetrics;
    case ProcessSourceFilter::fused:
        return kind == ProcessSourceKind::fused;
    case ProcessSourceFilter::model:
        return kind == ProcessSourceKind::model;
    }
    // A value outside the enumerators lets nothing through.
    return false;
}

bool matches(HiddenKindFilter filter, HiddenDrainKind kind) {
    switch (filter) {
    // Asks nothing of the kind, so a kind that none of the other filters names passes here too.
    case HiddenKindFilter::all:
        return true;
    case HiddenKindFilter::docker:
        return kind == HiddenDrainKind::dockerContainer;
    case HiddenKindFilter::cloudflared:
        return kind == HiddenDrainKind::cloudflaredTunnel;
    case HiddenKindFilter::launchd:
        return kind == HiddenDrainKind::launchdService;
    }
    return false;
}

ProcessSourceKind sourceKind(const ProcessDrain& process) {
    const auto& flags = process.sourceFlags;
    // Matches a whole flag, not a prefix.
    const auto has = [&](std::string_view flag) {
        return std::find(flags.begin(), flags.end(), flag) != flags.end();
    };
    // Tested first, because a process with both flags also counts as powermetrics and would never
    // be reported as fused. "resource_fusion" alone is not enough.
    if (has("powermetrics") && has("resource_fusion")) {
        return ProcessSourceKind::fused;
    }
    return process.hasPowermetricsSourceFlag() ? ProcessSourceKind::powermetrics
                                               : ProcessSourceKind::model;
}

std::string_view sourceBadgeText(const ProcessDrain& process) {
    switch (sourceKind(process)) {
    case ProcessSourceKind::fused:
        return "FUSED";
    case ProcessSourceKind::powermetrics:
        return "PM";
    case ProcessSourceKind::model:
        return "MODEL";
    }
    return "MODEL";
}

std::optional<std::string> executablePath(const ProcessDrain& process) {
    return processExecutablePath(process);
}

} // namespace voltaro
