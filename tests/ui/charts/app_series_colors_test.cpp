/*
 * Checks how applications get their chart colours. A name and an index give a base colour,
 * normalisation moves it into a readable range, and the resolver tries that colour, its hue shifts
 * and then a fallback until one lies far enough from the colours already accepted. The map holds
 * the result for each label, and both legends look their colours up in it. The last tests cover
 * the process that stands for an application and the equality of legend entries.
 */
#include "ui/charts/app_series_colors.h"
#include "ui/charts/detail_chart_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace voltaro {
namespace {

using namespace AppSeriesColors;

// Hue is compared as a plain number, so 0 and 1 differ here although they are the same point on
// the colour circle.
void expectColour(const HsbColor& actual, const HsbColor& expected) {
    EXPECT_NEAR(actual.hue, expected.hue, 1e-9);
    EXPECT_NEAR(actual.saturation, expected.saturation, 1e-9);
    EXPECT_NEAR(actual.brightness, expected.brightness, 1e-9);
}

ChartSeries series(const std::string& label) {
    return ChartSeries(label, {ChartPoint{Date(0), 0, 1}});
}

TEST(AppSeriesColors, BaseColourComesFromTheHashOfNameAndIndex) {
    const struct {
        const char* name;
        std::size_t index;
        HsbColor colour;
    } cases[] = {
        {"abc", 0, {29.0 / 360, 0.79, 0.74}},
        {"abc", 1, {2.0 / 360, 0.79, 0.74}},
        {"", 0, {43.0 / 360, 0.73, 0.76}},
    };
    // For "abc" the index moves only the hue, from 29 to 2 degrees; an empty name still gets a
    // colour.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "#" + std::to_string(c.index));
        expectColour(deterministicSeriesBaseColor(c.name, c.index), c.colour);
    }
}

TEST(AppSeriesColors, NormalisationMovesColoursIntoTheReadableRange) {
    const struct {
        HsbColor in, out;
    } cases[] = {
        {{0.5, 0.70, 0.70}, {0.5, 0.70, 0.70}}, // inside: unchanged
        {{0.5, 0.95, 0.88}, {0.5, 0.92, 0.86}}, // held to 0.92 / 0.86
        {{0.5, 0.10, 0.70}, {0.5, 0.62, 0.70}}, // washed out: saturation raised
        {{0.5, 0.70, 0.10}, {0.5, 0.70, 0.50}}, // too dark
        {{0.5, 0.80, 0.95}, {0.5, 0.80, 0.84}}, // too bright
    };
    // Brightness 0.95 ends at 0.84 while 0.88 ends at 0.86, so it is not cut at one fixed upper
    // limit.
    for (const auto& c : cases) {
        expectColour(*normalizedChartColor(c.in), c.out);
    }
    // A channel that is not a number yields no colour and no candidates, so NaN does not travel on
    // into the results.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(normalizedChartColor({nan, 0.5, 0.5}), std::nullopt);
    EXPECT_TRUE(hueShiftCandidates({0.5, nan, 0.5}).empty());
    // Fallback 1 (0, 0.75, 0.72) has full saturation, which normalisation holds to 0.92.
    EXPECT_NEAR(normalizedChartColor(distinctFallbackColors()[1])->saturation, 0.92, 1e-12);
}

TEST(AppSeriesColors, HueShiftsWrapIntoTheUnitRange) {
    const auto shifted = hueShiftCandidates({0.05, 0.7, 0.7});
    ASSERT_EQ(shifted.size(), 5U);
    // The shifts are +0.12, -0.12, +0.24, -0.24 and +0.36; 0.05 - 0.12 is -0.07, which wraps to
    // 0.93. Their order matters because the resolver takes the first one far enough away.
    const double expected[] = {0.17, 0.93, 0.29, 0.81, 0.41};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_NEAR(shifted[i].hue, expected[i], 1e-12) << i;
        EXPECT_DOUBLE_EQ(shifted[i].saturation, 0.7);
    }
}

TEST(AppSeriesColors, AColourTooCloseToAnAcceptedOneMovesToTheFirstDistantCandidate) {
    const HsbColor taken{0.5, 0.7, 0.7};
    // Shifts of ±0.12 are 0.264 away (too close); +0.24 is the first far enough.
    expectColour(resolvedDistinctColor(taken, 0, {taken}), {0.74, 0.7, 0.7});
    // Nothing accepted yet: the normalised base colour.
    expectColour(resolvedDistinctColor(taken, 0, {}), taken);
    // No base: the fallback of the index, normalised.
    expectColour(resolvedDistinctColor(std::nullopt, 13, {}),
                 *normalizedChartColor(distinctFallbackColors()[1]));
}

TEST(AppSeriesColors, WhenEveryCandidateConflictsTheFallbackIsTakenUnchanged) {
    std::vector<HsbColor> crowd;
    for (int h = 0; h < 10; ++h) {
        for (const double s : {0.5, 0.6, 0.7, 0.8, 0.9}) {
            for (const double b : {0.5, 0.6, 0.7, 0.8}) {
                crowd.push_back({h / 10.0, s, b});
            }
        }
    }
    // The grid of 200 colours has a close neighbour for hue 0.3 and for its shifts, such as 0.4
    // for 0.42. Index 13 wraps round to fallback entry 1.
    const HsbColor chosen = resolvedDistinctColor(HsbColor{0.3, 0.7, 0.7}, 13, crowd);
    expectColour(chosen, distinctFallbackColors()[1]);
    // Normalisation would have lowered this to 0.92, so 1.0 shows that the last resort skips it.
    EXPECT_DOUBLE_EQ(chosen.saturation, 1.0);
}

TEST(AppSeriesColors, MapGivesEachLabelOneColourShownInBothLegends) {
    DetailsPipelineOutput output;
    output.appPowerSeries = {series("Browser"), series("Editor")};
    output.appEnergySeries = {series("Editor"), series("Compiler")};
    const auto map = computeColorMap(&output);
    // Editor is in both lists but counts once, so four series give three colours.
    ASSERT_EQ(map.size(), 3U);
    // The first application never conflicts and keeps its base colour.
    expectColour(map.at("Browser"), deterministicSeriesBaseColor("Browser", 0));
    for (const auto& [a, ca] : map) {
        for (const auto& [b, cb] : map) {
            if (a != b) {
                EXPECT_GE(colourDistance(ca, cb), 0.31) << a << " / " << b;
            }
        }
    }
    const QColor missing(Qt::magenta);
    const auto power = legendEntries(output.appPowerSeries, map, &output, {}, missing);
    const auto energy = legendEntries(output.appEnergySeries, map, &output, {}, missing);
    EXPECT_EQ(power[1].color, energy[0].color);
    EXPECT_EQ(power[1].color, map.at("Editor").toQColor());
    EXPECT_EQ(legendEntries({series("Unknown")}, map, &output, {}, missing)[0].color, missing);
    EXPECT_TRUE(computeColorMap(nullptr).empty());
    const DetailsPipelineOutput noApplications;
    EXPECT_TRUE(computeColorMap(&noApplications).empty());
}

TEST(AppSeriesColors, RepresentativeProcessPrefersTheReadModelsGroupThenTheLiveSnapshot) {
    ProcessDrain groupIcon;
    groupIcon.pid = 10;
    groupIcon.name = "/usr/lib/firefox/firefox";
    DetailsPipelineOutput output;
    output.processGroups.emplace_back("Firefox", 1.0, 2.0, groupIcon, std::vector<ProcessDrain>{});

    ProcessDrain live;
    live.pid = 20;
    live.name = "code";
    live.displayName = "Editor";
    DrainSnapshot snapshot;
    snapshot.processes = {live};

    // The group is found by its own name, not by the path its process carries. Editor has no
    // group, so the live process is found by its display name, not by "code".
    EXPECT_EQ(representativeProcess("Firefox", &output, snapshot), groupIcon);
    EXPECT_EQ(representativeProcess("Editor", &output, snapshot), live);
    EXPECT_EQ(representativeProcess("Editor", nullptr, snapshot), live);
    EXPECT_EQ(representativeProcess("Nobody", &output, snapshot), std::nullopt);
}

TEST(AppSeriesColors, LegendEntriesCompareByNameAndIconNotColour) {
    ProcessDrain icon;
    icon.pid = 1;
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((DetailAppLegendEntry{"A", std::nullopt, Qt::red}),
              (DetailAppLegendEntry{"A", std::nullopt, Qt::blue}));
    EXPECT_NE((DetailAppLegendEntry{"A", icon, Qt::red}),
              (DetailAppLegendEntry{"A", std::nullopt, Qt::red}));
}

} // namespace
} // namespace voltaro
