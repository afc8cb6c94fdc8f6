/*
 * Pins down how version strings and version-and-build pairs are ordered, and how AppVersion is
 * trimmed and turned to and from JSON. The string tests check the order from three sides: expected
 * results, swapped operands and transitivity over a sample. The pair tests then build on that
 * order, with the short version deciding first and the build number breaking ties.
 */
#include "update/app_version.h"

#include <gtest/gtest.h>

namespace voltaro {
namespace {

using R = ComparisonResult;

// Negates the underlying number, so it needs ascending and descending to be opposite values and
// same to be zero.
ComparisonResult reversed(ComparisonResult r) {
    return static_cast<ComparisonResult>(-static_cast<int>(r));
}

TEST(AppVersionComparatorTest, VersionStringOrder) {
    struct Case {
        const char* left;
        const char* right;
        ComparisonResult expected;
    };
    const Case cases[] = {
        {"1.10", "1.9", R::descending}, // numeric runs, not character order
        {"1.9", "1.10", R::ascending},
        {"2.0", "2.0", R::same},
        {"1.0", "1.0.0", R::ascending}, // a proper prefix is older
        {"1.0", "1.0b1", R::ascending},
        {"1.0.0", "1.0b1", R::ascending},
        {"", "0", R::ascending},
        {"", "", R::same},
        {"1.2\n", "  1.2", R::same},     // trimmed before comparing
        {"\t1.2\u2003", "1.2", R::same}, // Unicode white space too
        {"10", "9", R::descending},
        {"99999999999999999999999", "99999999999999999999998", R::descending}, // no overflow
        {"1.0a", "1.0B", R::ascending}, // letters compare caselessly
        {"14.0.0", "14.0", R::descending},
        {"1.2.3", "1.2.3-beta", R::ascending},
    };
    // Each case is also run with its operands swapped, so the table need not list both directions.
    for (const auto& c : cases) {
        EXPECT_EQ(AppVersionComparator::compareVersionStrings(c.left, c.right), c.expected)
            << c.left << " vs " << c.right;
        EXPECT_EQ(AppVersionComparator::compareVersionStrings(c.right, c.left),
                  reversed(c.expected))
            << c.right << " vs " << c.left;
    }
}

// Strings equal but for letter case or leading zeros never compare the same, and swapping
// the operands swaps the order.
TEST(AppVersionComparatorTest, ForcedOrderingIsAntisymmetric) {
    // Only a difference is required here, not which side comes first; the swapped call then has to
    // give the opposite answer.
    const std::pair<const char*, const char*> pairs[] = {
        {"1.0B", "1.0b"}, {"007", "7"}, {"1.01", "1.1"}, {"RC", "rc"}, {"1.0", "1.00"}};
    for (const auto& [a, b] : pairs) {
        const auto ab = AppVersionComparator::compareVersionStrings(a, b);
        EXPECT_NE(ab, R::same) << a << " vs " << b;
        EXPECT_EQ(AppVersionComparator::compareVersionStrings(b, a), reversed(ab)) << a;
    }
    // And the forced order does not override a real difference elsewhere.
    EXPECT_EQ(AppVersionComparator::compareVersionStrings("007.1", "7.2"), R::ascending);
    // The letters decide before their case does: b comes after a. By raw character codes B (66)
    // would sort before a (97) and give the wrong order.
    EXPECT_EQ(AppVersionComparator::compareVersionStrings("1.0B", "1.0a"), R::descending);
}

TEST(AppVersionComparatorTest, OrderIsTransitiveOverASample) {
    // The sample mixes near-equal spellings, such as 1.0 with 1.00 and 1.0b1 with 1.0B1, because
    // tie-breaking rules are where a cycle could slip in. With 21 strings the loops visit 9261
    // triples.
    const std::vector<std::string> sample = {
        "",  "0", "1",  "1.0", "1.0.0", "1.0b1", "1.0B1", "1.00",       "1.9",   "1.10", "01.10",
        "a", "A", "1a", "1-",  "1.x",   "2",     "10",    "1.2.3-beta", " 1.2 ", "1.2"};
    for (const auto& a : sample) {
        for (const auto& b : sample) {
            for (const auto& c : sample) {
                const auto ab = AppVersionComparator::compareVersionStrings(a, b);
                const auto bc = AppVersionComparator::compareVersionStrings(b, c);
                if (ab == R::ascending && bc == R::ascending) {
                    EXPECT_EQ(AppVersionComparator::compareVersionStrings(a, c), R::ascending)
                        << a << " < " << b << " < " << c;
                }
            }
        }
    }
}

TEST(AppVersionComparatorTest, ShortVersionDominatesBuildBreaksTies) {
    struct Case {
        AppVersion candidate;
        AppVersion installed;
        ComparisonResult expected;
    };
    // Build 900 of 1.9 loses to build 5 of 2.0, as builds count only between equal short versions.
    // Builds compare as numbers, so 99 is below 100, and an empty build ranks below 1.
    const Case cases[] = {
        {{"2.0", "5"}, {"1.9", "900"}, R::descending},
        {{"1.2", "121"}, {"1.2", "120"}, R::descending},
        {{"1.2", "99"}, {"1.2", "100"}, R::ascending},
        {{"1.2", "7"}, {"1.2", "7"}, R::same},
        {{"1.2", ""}, {"1.2", "1"}, R::ascending},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppVersionComparator::compare(c.candidate, c.installed), c.expected)
            << c.candidate.shortVersionString << "(" << c.candidate.buildNumber << ")";
        EXPECT_EQ(AppVersionComparator::isNewer(c.candidate, c.installed),
                  c.expected == R::descending);
    }
    // Short versions that differ only by surrounding white space leave it to the builds.
    AppVersion padded;
    // Set through the fields because the constructor would trim the line break away.
    padded.shortVersionString = "1.2\n";
    padded.buildNumber = "121";
    EXPECT_TRUE(AppVersionComparator::isNewer(padded, AppVersion("  1.2", "120")));
    EXPECT_FALSE(AppVersionComparator::isNewer(AppVersion("1.2", "7"), AppVersion("1.2", "7")));
}

TEST(AppVersionTest, ConstructionTrims) {
    const AppVersion v(" 1.2 ", "\t34");
    EXPECT_EQ(v.shortVersionString, "1.2");
    EXPECT_EQ(v.buildNumber, "34");
}

TEST(AppVersionTest, JsonFormKeepsOrderAndDecodesUntrimmed) {
    // Sorted keys would put buildNumber first, so this text also fixes the order in which the keys
    // are written.
    EXPECT_EQ(toJson(AppVersion("1.2", "34")).dump(),
              R"({"shortVersionString":"1.2","buildNumber":"34"})");

    const auto decoded = fromJson<AppVersion>(
        nlohmann::json::parse(R"({"buildNumber":"34","shortVersionString":" 1.2 ","x":1})"));
    EXPECT_EQ(decoded.shortVersionString, " 1.2 ");
    // Equality looks at the strings as stored, while compare() trims first, so two versions can be
    // unequal and still rank the same.
    EXPECT_NE(decoded, AppVersion("1.2", "34"));
    EXPECT_EQ(AppVersionComparator::compare(decoded, AppVersion("1.2", "34")), R::same);

    // Each field missing in turn, a number where a string belongs, and an array in place of the
    // object.
    for (const char* bad : {R"({"shortVersionString":"1.2"})", R"({"buildNumber":"1"})",
                            R"({"shortVersionString":1.2,"buildNumber":"1"})", R"([])"}) {
        EXPECT_THROW(fromJson<AppVersion>(nlohmann::json::parse(bad)), JsonDecodingError) << bad;
    }
}

} // namespace
} // namespace voltaro
