/*
 * Pins the texts, order and matching rules behind the choices of the details window. Tables pair
 * each value with its expected text, which is also parsed back, so a renamed or reordered entry
 * fails here. Further tables derive the source kind and the executable path from a process's flags
 * and name. The last test joins the two sides by checking which kinds each filter lets through.
 */
#include "detailswindow/details_enumerations.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace voltaro {
namespace {

// The longer the window, the fewer points it may use: 120 for an hour but 40 for a week. A change
// to one period's numbers has to be made here as well.
TEST(DetailsEnumerations, PeriodsCarryTheirWindowAndPointBudget) {
    const struct {
        TimePeriod period;
        const char* raw;
        double seconds;
        std::int64_t points;
    } cases[] = {
        {TimePeriod::hour1, "1H", 3600, 120},
        {TimePeriod::hour8, "8H", 28800, 90},
        {TimePeriod::day, "24H", 86400, 60},
        {TimePeriod::week, "7D", 604800, 40},
    };
    // Walks the full list alongside the table, so the order of the periods is checked together
    // with their values.
    std::size_t i = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(allTimePeriods()[i++], c.period);
        EXPECT_EQ(rawValue(c.period), c.raw);
        EXPECT_EQ(timePeriodFromRaw(c.raw), c.period);
        EXPECT_EQ(graphPeriodSpec(c.period), (GraphPeriodSpec{c.raw, c.seconds, c.points}));
    }
    // Parsing is exact: lower case "24h" is not "24H", and unknown or empty text gives no value
    // instead of a default period.
    EXPECT_EQ(timePeriodFromRaw("24h"), std::nullopt);
    EXPECT_EQ(timePeriodFromRaw(""), std::nullopt);
}

// For each of the three menus the loop collects the texts in list order and converts each one back
// to its value. Comparing the whole vector catches a missing, extra or moved entry.
TEST(DetailsEnumerations, MenusListTheirTextsInDeclarationOrderAndReadThemBackExactly) {
    std::vector<std::string> sorts;
    for (const auto option : allProcessSortOptions()) {
        sorts.emplace_back(rawValue(option));
        EXPECT_EQ(processSortOptionFromRaw(rawValue(option)), option);
    }
    EXPECT_EQ(sorts,
              (std::vector<std::string>{"Wh High \u2192 Low", "Wh Low \u2192 High",
                                        "W High \u2192 Low", "W Low \u2192 High", "Name A-Z"}));
    // The arrow is the single character U+2192; the two ASCII characters "->" do not stand in for
    // it.
    EXPECT_EQ(processSortOptionFromRaw("W High -> Low"), std::nullopt);

    std::vector<std::string> sources;
    for (const auto filter : allProcessSourceFilters()) {
        sources.emplace_back(rawValue(filter));
        EXPECT_EQ(processSourceFilterFromRaw(rawValue(filter)), filter);
    }
    EXPECT_EQ(sources,
              (std::vector<std::string>{"All Sources", "Powermetrics", "Fused", "Modeled"}));

    std::vector<std::string> hidden;
    for (const auto filter : allHiddenKindFilters()) {
        hidden.emplace_back(rawValue(filter));
        EXPECT_EQ(hiddenKindFilterFromRaw(rawValue(filter)), filter);
    }
    EXPECT_EQ(hidden, (std::vector<std::string>{"All Hidden", "Docker", "Cloudflare", "Launchd"}));
}

// Fused needs both exact flags, in either order. Flags are case-sensitive, so "Powermetrics" falls
// through to the model kind, as does a process with no flags or with the fusion flag alone.
TEST(DetailsEnumerations, SourceKindFollowsTheFlags) {
    const struct {
        std::vector<std::string> flags;
        ProcessSourceKind kind;
        const char* badge;
    } cases[] = {
        {{"powermetrics", "resource_fusion"}, ProcessSourceKind::fused, "FUSED"},
        {{"resource_fusion", "powermetrics"}, ProcessSourceKind::fused, "FUSED"},
        // No exact "powermetrics": the prefix still counts, the fusion does not.
        {{"resource_fusion", "powermetrics_package"}, ProcessSourceKind::powermetrics, "PM"},
        {{"powermetrics"}, ProcessSourceKind::powermetrics, "PM"},
        {{"Powermetrics"}, ProcessSourceKind::model, "MODEL"},
        {{"resource_fusion"}, ProcessSourceKind::model, "MODEL"},
        {{}, ProcessSourceKind::model, "MODEL"},
    };
    for (const auto& c : cases) {
        // A fresh process with nothing but flags set shows that the kind and the badge depend on
        // no other field.
        ProcessDrain process;
        process.sourceFlags = c.flags;
        EXPECT_EQ(sourceKind(process), c.kind) << testing::PrintToString(c.flags);
        EXPECT_EQ(sourceBadgeText(process), c.badge);
    }
}

// The first character decides: only a name starting with "/" is returned, and it comes back
// unchanged. Nothing is trimmed, so a leading space makes the name non-absolute, and relative or
// empty names give no path.
TEST(DetailsEnumerations, ExecutablePathOnlyForAnAbsoluteName) {
    const struct {
        const char* name;
        std::optional<std::string> path;
    } cases[] = {
        {"/usr/bin/make", "/usr/bin/make"},
        {"/", "/"},
        {"make", std::nullopt},
        {"./make", std::nullopt},
        {" /usr/bin/make", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        ProcessDrain process;
        process.name = c.name;
        EXPECT_EQ(executablePath(process), c.path) << c.name;
    }
}

// Checks that `all` accepts every kind, while a specific filter accepts its own and turns away
// another. Both directions are needed, since a filter that accepted everything would pass the
// positive checks alone.
TEST(DetailsEnumerations, FiltersLetThroughTheirOwnKindOnly) {
    for (const auto kind :
         {ProcessSourceKind::powermetrics, ProcessSourceKind::fused, ProcessSourceKind::model}) {
        EXPECT_TRUE(matches(ProcessSourceFilter::all, kind));
    }
    EXPECT_FALSE(matches(ProcessSourceFilter::powermetrics, ProcessSourceKind::fused));
    EXPECT_TRUE(matches(ProcessSourceFilter::fused, ProcessSourceKind::fused));
    EXPECT_TRUE(matches(ProcessSourceFilter::model, ProcessSourceKind::model));
    EXPECT_FALSE(matches(ProcessSourceFilter::model, ProcessSourceKind::powermetrics));

    // Runs over the complete list of hidden kinds, so a kind added to that list is covered without
    // changing this test.
    for (const auto kind : allHiddenDrainKinds()) {
        EXPECT_TRUE(matches(HiddenKindFilter::all, kind));
    }
    EXPECT_TRUE(matches(HiddenKindFilter::docker, HiddenDrainKind::dockerContainer));
    EXPECT_TRUE(matches(HiddenKindFilter::cloudflared, HiddenDrainKind::cloudflaredTunnel));
    EXPECT_TRUE(matches(HiddenKindFilter::launchd, HiddenDrainKind::launchdService));
    EXPECT_FALSE(matches(HiddenKindFilter::docker, HiddenDrainKind::launchdService));
}

} // namespace
} // namespace voltaro
