/*
 * Checks the table of benchmark component names for uniqueness, prefixes and depth, and pins a few
 * names whose text does not follow from their constant.
 */
#include "core/benchmark_component.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>

namespace voltaro {
namespace {

TEST(BenchmarkComponentTest, SixtySevenDistinctDottedNames) {
    const auto& all = benchmarkComponentNames();
    EXPECT_EQ(std::set<std::string_view>(all.begin(), all.end()).size(), all.size());
    std::size_t app = 0;
    std::size_t daemon = 0;
    for (auto name : all) {
        // The comparison yields 0 or 1, so the sum counts the names with that prefix; 47 and 20
        // make the 67 in the test name.
        app += name.substr(0, 4) == "app.";
        daemon += name.substr(0, 7) == "daemon.";
        // Two to four dots mean three to five segments in a name.
        const auto dots = std::count(name.begin(), name.end(), '.');
        EXPECT_GE(dots, 2) << name;
        EXPECT_LE(dots, 4) << name;
    }
    EXPECT_EQ(app, 47u);
    EXPECT_EQ(daemon, 20u);
}

TEST(BenchmarkComponentTest, MembersThatBreakTheNamingPattern) {
    EXPECT_EQ(BenchmarkComponent::appSamplingPersistSnapshot, "app.storage.persistSnapshot");
    EXPECT_EQ(BenchmarkComponent::detailsPipelineRebuild, "app.details.pipeline.rebuild");
    EXPECT_EQ(BenchmarkComponent::appUIDetailsLiveApplyState, "app.ui.details.live.applyState");
    EXPECT_EQ(BenchmarkComponent::daemonSampleEncode, "daemon.sample.encodeResponse");
}

} // namespace
} // namespace voltaro
