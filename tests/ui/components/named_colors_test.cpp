/*
 * Checks colour lookups by name: packed hex becomes an opaque colour, chosen entries have exact
 * values, the table keeps its order, and a style accessor returns the colour's own object.
 */
#include "ui/components/named_colors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace voltaro {
namespace {

TEST(NamedColors, HexConversionTakesTheThreeLowBytes) {
    const QColor stone = colorFromHex(0x292524);
    // 0x29, 0x25 and 0x24 are 41, 37 and 36. The divisor is a float because a double quotient
    // would differ from a float channel by more than EXPECT_DOUBLE_EQ allows.
    EXPECT_DOUBLE_EQ(stone.redF(), 41 / 255.0f);
    EXPECT_DOUBLE_EQ(stone.greenF(), 37 / 255.0f);
    EXPECT_DOUBLE_EQ(stone.blueF(), 36 / 255.0f);
    EXPECT_EQ(stone.alpha(), 255);
    // The fourth byte is dropped, not read as alpha.
    EXPECT_EQ(colorFromHex(0xFF292524), stone);
    EXPECT_EQ(colorFromHex(0), QColor(0, 0, 0));
    EXPECT_EQ(colorFromHex(0xFFFFFF), QColor(255, 255, 255));
    EXPECT_EQ(colorFromHex(0xFFFFFF).alpha(), 255);
}

TEST(NamedColors, SpotValues) {
    EXPECT_EQ(NamedColors::stone800(), colorFromHex(0x292524));
    EXPECT_EQ(NamedColors::red600(), QColor(0xe4, 0x00, 0x16));
    EXPECT_EQ(NamedColors::red600().green(), 0);
    EXPECT_EQ(NamedColors::red50(), QColor(0xfe, 0xf2, 0xf2));
    EXPECT_EQ(NamedColors::taupe950(), QColor(0x0c, 0x0a, 0x09));
    EXPECT_EQ(NamedColors::blue500(), QColor(0x32, 0x80, 0xff));
    EXPECT_EQ(NamedColors::zinc50(), NamedColors::neutral50());
    EXPECT_EQ(NamedColors::stone950(), NamedColors::taupe950());
}

TEST(NamedColors, TableHas26FamiliesOf11ShadesInOrder) {
    // 26 × 11 = 286, so red fills indices 0 to 10 and orange starts at 11. ASSERT stops here
    // before a short table is indexed.
    ASSERT_EQ(namedColorTable.size(), 286u);
    EXPECT_EQ(namedColorTable.front().name, "red50");
    EXPECT_EQ(namedColorTable.back().name, "taupe950");
    EXPECT_EQ(namedColorTable[10].name, "red950");
    EXPECT_EQ(namedColorTable[11].name, "orange50");
    std::set<std::string_view> names;
    for (const auto& entry : namedColorTable) {
        EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
        EXPECT_LE(entry.hex, 0xFFFFFFu);
    }
}

TEST(NamedColors, StyleAccessorSharesTheColourValue) {
    const QColor& style = NamedStyles::stone800();
    const QColor& colour = NamedColors::stone800();
    // Addresses are compared, because equal copies would not be enough.
    EXPECT_EQ(&style, &colour);
}

} // namespace
} // namespace voltaro
