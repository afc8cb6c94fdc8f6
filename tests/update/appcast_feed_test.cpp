/*
 * Checks which release notes an item offers and what makes items and feeds equal. A link to the
 * notes comes first, then inline HTML, then none.
 */
#include "update/appcast_feed.h"

#include <gtest/gtest.h>

#include "update_test_items.h"

namespace voltaro {
namespace {

TEST(AppcastItemTest, ReleaseNotesChoice) {
    const auto notes = Url::parse("https://example.com/notes/1.2.html");

    // Both kinds of notes are set, so the result shows that the link wins over the inline summary.
    auto item = testing::makeItem("1.2", "12");
    item.releaseNotesURL = notes;
    item.summaryHTML = "<p>Fixes</p>";
    EXPECT_EQ(item.releaseNotes(), ReleaseNotesReference(ReleaseNotesLink{*notes}));

    // The constructor trims the summary, which is why the expected HTML has no surrounding line
    // breaks or spaces.
    const AppcastItem inlineOnly(std::nullopt, std::nullopt, std::string("\n  <p>Fixes</p>\n "),
                                 std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt, AppVersion("1.2", "12"), std::nullopt, std::nullopt,
                                 std::nullopt, std::nullopt, std::nullopt, false, false);
    EXPECT_EQ(inlineOnly.summaryHTML, "<p>Fixes</p>");
    EXPECT_EQ(inlineOnly.releaseNotes(),
              ReleaseNotesReference(ReleaseNotesInlineHTML{"<p>Fixes</p>"}));

    const AppcastItem blank(std::nullopt, std::nullopt, std::string(" \n "), std::nullopt, notes,
                            std::nullopt, std::nullopt, std::nullopt, AppVersion("1.2", "12"),
                            std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                            false, false);
    // A blank summary stays present as an empty string, yet releaseNotes() treats it as no notes
    // at all.
    EXPECT_EQ(blank.summaryHTML, "");
    // The full release notes never stand in for this release's notes.
    EXPECT_EQ(blank.releaseNotes(), ReleaseNotesReference(NoReleaseNotes{}));
}

TEST(AppcastItemTest, EqualityCoversEveryField) {
    const auto a = testing::makeItem("1.2", "12");
    auto b = a;
    EXPECT_EQ(a, b);
    b.isInformationOnly = true;
    EXPECT_NE(a, b);
    b = a;
    b.title = "";
    EXPECT_NE(a, b); // absent title vs empty title

    // The same two items in another order make a different feed, so item order is part of
    // equality.
    const AppcastFeed one{"Feed", std::nullopt, {a, testing::makeItem("1.3", "13")}};
    const AppcastFeed other{"Feed", std::nullopt, {testing::makeItem("1.3", "13"), a}};
    EXPECT_NE(one, other);
    EXPECT_EQ((AppcastFeed{"Feed", std::nullopt, {}}), (AppcastFeed{"Feed", std::nullopt, {}}));
}

} // namespace
} // namespace voltaro
