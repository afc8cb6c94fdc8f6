/*
 * Tests the text helpers and the number formatting. The text functions are expected to work on
 * Unicode characters and not on bytes, so the cases use combining marks, joined emoji, special
 * spaces and characters that grow when their case changes. Malformed UTF-8 has to pass through.
 * Number formatting is checked for its shortest form and for a fixed number of decimals.
 */
#include "core/number_format.h"
#include "core/text.h"

#include <gtest/gtest.h>

namespace voltaro {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceAndLineBreaks) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  a b \n", "a b"},    {"\u00a0\u2003x\u2028", "x"}, {"\t\r\n", ""}, {"", ""},
        {"\u200bx", "\u200bx"}, // zero-width space is not white space
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::trimmed(c.in), c.out) << c.in;
    }
    EXPECT_TRUE(text::isBlank(" \n\u3000"));
    EXPECT_FALSE(text::isBlank(" a "));
}

TEST(Text, FullLowerCasingAndCaselessCompare) {
    EXPECT_EQ(text::lowercased("Safari"), "safari");
    EXPECT_EQ(text::lowercased("ÄÖÜ"), "äöü");
    EXPECT_EQ(text::lowercased("\u0130"), "i\u0307"); // full mapping, not simple
    // Needs case folding, where ß becomes ss; lower-casing alone would leave "strasse" and
    // "straße" different.
    EXPECT_TRUE(text::equalsCaseInsensitive("STRASSE", "straße"));
    // By bytes "Banana" would come first, as B is 0x42 and a is 0x61.
    EXPECT_LT(text::compareCaseInsensitive("apple", "Banana"), 0);
    EXPECT_TRUE(text::containsCaseInsensitive("Google Chrome Helper", "chrome"));
}

TEST(Text, GraphemesAndNormalization) {
    EXPECT_EQ(text::graphemeCount("e\u0301"), 1u);
    // Three people held together by two joiners: five code points, one visible character.
    EXPECT_EQ(text::graphemeCount("👨‍👩‍👧"), 1u);
    EXPECT_EQ(text::graphemeCount("abc"), 3u);
    EXPECT_EQ(text::prefixGraphemes("e\u0301xyz", 2), "e\u0301x");
    // The plain-text shortcut must agree with the break rules at its edges.
    const struct {
        const char* text;
        std::size_t count;
        const char* prefix;
    } prefixes[] = {
        {"chrome", 1, "c"},
        {"ab", 2, "ab"},
        {"ab", 5, "ab"},
        {"e\u0301", 1, "e\u0301"},
        {"ab\u0301", 2, "ab\u0301"},
        {"\r\nx", 1, "\r\n"},
        {"a\r\n", 2, "a\r\n"},
        {"ä", 1, "ä"},
    };
    // A cut is only right if what follows it is looked at: in "ab" plus an accent, two characters
    // take the accent along, and \r\n counts as one. Asking for 5 of 2 gives the whole text.
    for (const auto& c : prefixes) {
        EXPECT_EQ(text::prefixGraphemes(c.text, c.count), c.prefix) << c.text << " " << c.count;
    }
    EXPECT_EQ(text::nfc("e\u0301"), "\u00e9");
    EXPECT_EQ(text::trimmed("\xff a"), "\xff a"); // malformed bytes are kept, not dropped
}

TEST(Text, NonEmptyLinesSplitAtEveryLineBreak) {
    auto lines =
        text::nonEmptyLines("a\nb\r\nc\rd\ve\ff\xC2\x85g\xE2\x80\xA8h\xE2\x80\xA9i\n\n\r\nj");
    EXPECT_EQ(lines,
              (std::vector<std::string_view>{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}));
    // Other multi-byte characters are left alone.
    EXPECT_EQ(text::nonEmptyLines("caf\xC3\xA9\xE2\x80\xA6"),
              (std::vector<std::string_view>{"caf\xC3\xA9\xE2\x80\xA6"}));
    // Splitting at one byte leaves other line breaks inside the pieces.
    EXPECT_EQ(text::nonEmptyPieces("a\n\nb\r\n\n", '\n'),
              (std::vector<std::string_view>{"a", "b\r"}));
    EXPECT_TRUE(text::nonEmptyPieces("", '\n').empty());
}

TEST(NumberFormat, DefaultTextFormIsShortestWithPointZero) {
    EXPECT_EQ(numfmt::defaultTextForm(1.0), "1.0");
    EXPECT_EQ(numfmt::defaultTextForm(0.1), "0.1");
    EXPECT_EQ(numfmt::defaultTextForm(-2.5), "-2.5");
    // The ".0" is added only to plain whole numbers, not to a form with an exponent.
    EXPECT_EQ(numfmt::defaultTextForm(1e20), "1e+20");
    EXPECT_EQ(numfmt::fixed(3.14159, 2), "3.14");
}

} // namespace
} // namespace voltaro
