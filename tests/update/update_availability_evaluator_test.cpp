/*
 * Checks which feed item, if any, is offered to an installed 1.0 (100). Every case goes through
 * one helper that wraps the items in a feed, runs the evaluator and returns the title of the
 * winner, so titles serve as labels for telling otherwise equal items apart. The tests take the
 * filters one at a time, first version, then channel, then system version, and finish with the
 * order among the items that remain.
 */
#include "update/update_availability_evaluator.h"

#include <gtest/gtest.h>

#include "update_test_items.h"

namespace voltaro {
namespace {

using testing::makeItem;

const AppVersion kInstalled("1.0", "100");

// Defaults stand for an unknown system version and no extra channels, so a test names only what it
// varies. An empty result means that nothing was offered.
std::optional<std::string> pick(const std::vector<AppcastItem>& items,
                                const std::optional<std::string>& os = std::nullopt,
                                const std::set<std::string>& channels = {}) {
    const auto update = UpdateAvailabilityEvaluator().latestAvailableUpdate(
        AppcastFeed{std::nullopt, std::nullopt, items}, kInstalled, os, channels);
    if (!update) {
        return std::nullopt;
    }
    EXPECT_EQ(update->installedVersion, kInstalled);
    return update->item.title;
}

AppcastItem titled(AppcastItem item, const std::string& title) {
    item.title = title;
    return item;
}

TEST(UpdateAvailabilityEvaluatorTest, NothingToOffer) {
    EXPECT_EQ(pick({}), std::nullopt);
    // The short version decides before the build: 0.9 with build 900 is still older than 1.0 with
    // build 100. Equal on both counts is not an update either.
    EXPECT_EQ(pick({titled(makeItem("1.0", "100"), "same"), titled(makeItem("0.9", "900"), "old")}),
              std::nullopt);
    // With equal short versions the build decides, and 101 is above 100.
    EXPECT_EQ(pick({titled(makeItem("1.0", "101"), "build")}), "build");
}

TEST(UpdateAvailabilityEvaluatorTest, Channels) {
    struct Case {
        std::optional<std::string> channel;
        std::set<std::string> allowed;
        bool offered;
    };
    // A missing or blank channel is open to everyone. The item's channel is trimmed before the
    // lookup but case still matters, and the allowed names are taken as they are, so " beta " in
    // the set does not match "beta".
    const Case cases[] = {
        {std::nullopt, {}, true},  {"", {}, true},
        {"  ", {"beta"}, true},    {"beta", {}, false},
        {"beta", {"beta"}, true},  {" beta\n", {"beta"}, true},
        {"Beta", {"beta"}, false}, {"beta", {" beta "}, false},
    };
    for (const auto& c : cases) {
        // Build 1 is lower than the installed 100, but 2.0 already outranks 1.0, so only the
        // channel can decide the outcome.
        EXPECT_EQ(pick({titled(makeItem("2.0", "1", c.channel), "x")}, std::nullopt, c.allowed)
                      .has_value(),
                  c.offered)
            << c.channel.value_or("<none>");
    }
}

TEST(UpdateAvailabilityEvaluatorTest, SystemVersionWindow) {
    struct Case {
        std::optional<std::string> os;
        std::optional<std::string> minimum;
        std::optional<std::string> maximum;
        bool offered;
    };
    // Both bounds are inclusive, and parts compare as numbers from the left: 14.4.9 is below 14.5
    // because 4 is less than 5. An absent bound is no limit, whereas an empty one still takes part
    // in the comparison.
    const Case cases[] = {
        {std::nullopt, "99.0", "1.0", true}, // no system version: bounds ignored
        {"14.5.0", "14.5.0", std::nullopt, true},
        {"14.5.0", std::nullopt, "14.5.0", true},
        {"14.4.9", "14.5", std::nullopt, false},
        {"14.6.0", std::nullopt, "14.5.9", false},
        {"14.0.0", std::nullopt, "14.0", false}, // 14.0 orders below 14.0.0
        {"14.0.0", "14.0", std::nullopt, true},
        {"14.0.0", std::nullopt, "", false}, // an empty maximum is below anything
        {"14.0.0", "", std::nullopt, true},
        {"", "", std::nullopt, true}, // present but empty system version still compares
        {"", "1.0", std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto item = titled(makeItem("2.0", "1"), "x");
        item.minimumSystemVersion = c.minimum;
        item.maximumSystemVersion = c.maximum;
        EXPECT_EQ(pick({item}, c.os).has_value(), c.offered)
            << c.os.value_or("<none>") << " min " << c.minimum.value_or("<none>") << " max "
            << c.maximum.value_or("<none>");
    }
}

TEST(UpdateAvailabilityEvaluatorTest, NewestWinsThenLatestDateThenFeedOrder) {
    const Date early = Date::fromUnixSeconds(1'700'000'000);
    const Date late = Date::fromUnixSeconds(1'710'000'000);

    // The date is no substitute for the version: the undated 2.0 beats a dated 1.5.
    EXPECT_EQ(
        pick({titled(makeItem("1.5", "1", std::nullopt, late), "1.5"),
              titled(makeItem("2.0", "1"), "2.0 undated"), titled(makeItem("1.9", "9"), "1.9")}),
        "2.0 undated");
    // The later item is listed second, so feed order alone would give the wrong answer.
    EXPECT_EQ(pick({titled(makeItem("2.0", "1", std::nullopt, early), "early"),
                    titled(makeItem("2.0", "1", std::nullopt, late), "late")}),
              "late");
    // On equal versions, an item without a date loses to one with any date, again against feed
    // order.
    EXPECT_EQ(pick({titled(makeItem("2.0", "1"), "undated"),
                    titled(makeItem("2.0", "1", std::nullopt, early), "dated")}),
              "dated");
    // With version and date both tied, whether absent here or equal in the next case, the item
    // listed first is kept.
    EXPECT_EQ(pick({titled(makeItem("2.0", "1"), "first"), titled(makeItem("2.0", "1"), "second")}),
              "first");
    EXPECT_EQ(pick({titled(makeItem("2.0", "1", std::nullopt, early), "first"),
                    titled(makeItem("2.0", "1", std::nullopt, early), "second")}),
              "first");
    // A higher build of the same short version is newer; a filtered item never wins.
    EXPECT_EQ(pick({titled(makeItem("2.0", "2", "beta"), "beta"),
                    titled(makeItem("2.0", "1"), "stable")}),
              "stable");
}

} // namespace
} // namespace voltaro
