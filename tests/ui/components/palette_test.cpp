/*
 * Checks the palette's tokens and the font helpers against known values. Fixed tokens must match
 * their components, aliases must equal the system colours they stand on, and the accent must
 * follow the highlight of the application palette, which is state shared by the whole process. The
 * font cases cover the helpers' shortcuts and the limits of the pixel size.
 */
#include "ui/components/app_typeface.h"
#include "ui/components/palette.h"

#include <QApplication>
#include <QFontInfo>

#include <gtest/gtest.h>

#include <thread>

namespace voltaro {
namespace {

TEST(Palette, FixedTokensAreTheirComponentsAndSystemTokensShareValues) {
    EXPECT_NEAR(Palette::primary100().redF(), 0.91, 1e-4);
    EXPECT_NEAR(Palette::primary100().greenF(), 0.96, 1e-4);
    EXPECT_EQ(Palette::primary100().alpha(), 255);
    EXPECT_NEAR(Palette::accent500().greenF(), 0.81, 1e-4);
    EXPECT_EQ(Palette::amber(), SystemColors::orange());
    EXPECT_EQ(Palette::coral(), SystemColors::red());
    EXPECT_EQ(Palette::bgPanel(), Palette::surfaceElevated());
    EXPECT_NEAR(Palette::surface().alphaF(), 0.85, 0.01);
    EXPECT_NEAR(Palette::border().alphaF(), SystemColors::separator().alphaF() * 0.2, 0.01);
    EXPECT_EQ(&Palette::green(), &Palette::green());
}

TEST(Palette, FirstReadsFromTwoThreadsGiveOneValue) {
    QColor fromThread;
    std::thread reader([&] { fromThread = Palette::accent700(); });
    const QColor fromMain = Palette::accent700();
    // join() orders the thread's write before the comparison; without it, reading fromThread would
    // be a data race.
    reader.join();
    EXPECT_EQ(fromThread, fromMain);
}

TEST(Palette, AccentFollowsTheApplicationHighlight) {
    // The palette is put back below, before the dark palette checks, so that other tests do not
    // inherit the purple accent.
    const QPalette saved = QApplication::palette();
    QPalette purple = saved;
    purple.setColor(QPalette::Highlight, QColor(0xaf, 0x52, 0xde));
    QApplication::setPalette(purple);
    EXPECT_EQ(Palette::primary600(), QColor(0xaf, 0x52, 0xde));
    QApplication::setPalette(saved);
    // The dark palette keeps a saturated platform accent and replaces a grey one.
    EXPECT_EQ(darkApplicationPalette(purple).color(QPalette::Highlight), QColor(0xaf, 0x52, 0xde));
    QPalette grey = saved;
    // Equal channels mean no saturation, so the dark palette must fall back to the default accent.
    grey.setColor(QPalette::Highlight, QColor(128, 128, 128));
    EXPECT_EQ(darkApplicationPalette(grey).color(QPalette::Highlight),
              SystemColors::defaultAccent());
}

TEST(AppTypeface, FontHelpersGiveTheSameFontsAsBuiltByHand) {
    EXPECT_EQ(Font::rounded(11, QFont::Bold), systemFont(11, QFont::Bold, FontDesign::display));
    EXPECT_EQ(Font::mono(10, QFont::Bold), systemFont(10, QFont::Bold, FontDesign::data));
    EXPECT_EQ(systemFont(13, QFont::Bold).pixelSize(), 13);
    EXPECT_TRUE(QFontInfo(Font::mono(10, QFont::Normal)).fixedPitch());
    // NaN ends at the lower limit of 1 pixel and a huge size at the upper limit of 512.
    EXPECT_EQ(systemFont(std::numeric_limits<double>::quiet_NaN(), QFont::Normal).pixelSize(), 1);
    EXPECT_EQ(systemFont(1e9, QFont::Normal).pixelSize(), 512);
}

} // namespace
} // namespace voltaro
