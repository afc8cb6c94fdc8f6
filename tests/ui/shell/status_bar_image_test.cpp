#include "ui/components/app_typeface.h"
#include "ui/components/palette.h"
#include "ui/components/status_bar_image_renderer.h"
#include "ui/shell/desktop_color_scheme.h"
#include "ui/shell/status_item.h"
#include "ui/support/ui_test_support.h"

#include <QDBusVariant>
#include <QFontMetricsF>
#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>

namespace voltaro {
namespace {

using StatusBarImageRenderer::Environment;
using StatusBarImageRenderer::makeImage;
using uitest::pixelAt;
using uitest::savePng;

QPalette darkAppearance() {
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(30, 30, 30));
    return palette;
}
QPalette lightAppearance() {
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(236, 236, 236));
    return palette;
}

BatteryRuntimeInfo imageBattery(double level, bool charging = false, bool external = false) {
    BatteryRuntimeInfo info;
    info.levelPercent = level;
    info.isCharging = charging;
    info.externalPowerConnected = external;
    return info;
}

constexpr ToolbarDisplaySettings allOn{true, true, true};
constexpr ToolbarDisplaySettings glyphOnly{false, true, false};

Environment env(bool lowPower = false) {
    Environment e;
    e.pixelRatio = 4;
    e.systemLowPowerMode = lowPower;
    return e;
}

double textWidth(const QString& text, double size) {
    return QFontMetricsF(systemFont(size, QFont::Medium)).horizontalAdvance(text);
}

bool isWhite(const QColor& c) {
    return c.alpha() > 200 && c.red() > 220 && c.green() > 220 && c.blue() > 220;
}
bool isBlack(const QColor& c) {
    return c.alpha() > 200 && c.red() < 40 && c.green() < 40 && c.blue() < 40;
}
bool isClear(const QColor& c) {
    return c.alpha() < 20;
}
bool near(const QColor& a, const QColor& b) {
    return a.alpha() > 200 && uitest::near(a, b, 8);
}

// The inner fill area of a glyph whose battery starts at `w` + 1 (points, y down).
QPointF innerLeft(double w) {
    return {w + 3.2, 9};
}
QPointF innerRight(double w) {
    return {w + 23.6, 9};
}

// A background colour for the saved pictures, so white strokes show.
QImage onBackdrop(const QImage& image) {
    QImage out(image.size(), QImage::Format_ARGB32_Premultiplied);
    out.setDevicePixelRatio(image.devicePixelRatio());
    out.fill(QColor(46, 46, 50));
    QPainter painter(&out);
    painter.drawImage(QPointF(0, 0), image);
    return out;
}

// A machine without a battery shows a plug, never a battery that would read as full, after the
// watts where they are shown; no percentage.
TEST(StatusBarImageTest, WithoutABatteryAPlugFollowsTheWatts) {
    const auto plug =
        makeImage(std::nullopt, allOn, std::nullopt, true, darkAppearance(), false, 0, env());
    ASSERT_TRUE(plug.has_value());
    EXPECT_TRUE(plug->isTemplate);
    EXPECT_DOUBLE_EQ(plug->pointSize().height(), 18);
    EXPECT_DOUBLE_EQ(plug->pointSize().width(), 18); // the plug alone
    savePng(onBackdrop(plug->image), QStringLiteral("status-no-battery"));
    const auto withWatts = makeImage(std::nullopt, allOn, std::string("11.3W"), true,
                                     darkAppearance(), false, 0, env());
    ASSERT_TRUE(withWatts.has_value());
    EXPECT_GT(withWatts->pointSize().width(), 18 + 20);
    savePng(onBackdrop(withWatts->image), QStringLiteral("status-no-battery-watts"));
}

TEST(StatusBarImageTest, LevelColoursAndFill) {
    const QColor green = SystemColors::green();
    const QColor red = SystemColors::red();
    const QColor yellow(255, 214, 10);
    const struct {
        const char* name;
        BatteryRuntimeInfo info;
        bool lowPower;
        bool colours;
        QColor left;  // at the inner area's left edge
        QColor right; // at its right edge; invalid means no fill there
    } cases[] = {
        {"level-50", imageBattery(50), false, true, green, QColor()},
        {"level-19.9-red", imageBattery(19.9), false, true, red, QColor()},
        {"level-20-green", imageBattery(20), false, true, green, QColor()},
        {"charging-low", imageBattery(5, true, true), false, true, green, QColor()},
        {"low-power-charging", imageBattery(100, true, true), true, true, yellow, yellow},
        {"low-power-red", imageBattery(10), true, true, yellow, QColor()},
        {"colours-off", imageBattery(100), false, false, Qt::white, Qt::white},
        {"level-150-full", imageBattery(150), false, true, green, green},
    };
    for (const auto& c : cases) {
        const ToolbarDisplaySettings settings{false, c.colours, false};
        const auto image = makeImage(c.info, settings, std::nullopt, std::nullopt, darkAppearance(),
                                     false, 0, env(c.lowPower));
        ASSERT_TRUE(image.has_value()) << c.name;
        savePng(onBackdrop(image->image), QStringLiteral("status-") + c.name);
        EXPECT_EQ(image->isTemplate, !c.colours) << c.name;
        EXPECT_TRUE(near(pixelAt(image->image, innerLeft(0).x(), innerLeft(0).y()), c.left))
            << c.name;
        const QColor right = pixelAt(image->image, innerRight(0).x(), innerRight(0).y());
        if (c.right.isValid()) {
            EXPECT_TRUE(near(right, c.right)) << c.name;
        } else {
            EXPECT_FALSE(near(right, c.left)) << c.name;
        }
    }
}

TEST(StatusBarImageTest, EmptyOrUnreadableLevelsDrawNoFill) {
    for (const double level : {0.0, -5.0, 0.3, std::numeric_limits<double>::quiet_NaN()}) {
        // 0.3 % of 21.5 points is under 0.1 point: too thin to draw.
        const auto image = makeImage(imageBattery(level), glyphOnly, std::nullopt, std::nullopt,
                                     darkAppearance(), false, 0, env());
        ASSERT_TRUE(image.has_value());
        EXPECT_TRUE(isClear(pixelAt(image->image, innerLeft(0).x() + 0.3, 9))) << level;
    }
    const auto percent = makeImage(imageBattery(std::numeric_limits<double>::infinity()), allOn,
                                   std::nullopt, true, darkAppearance(), false, 0, env());
    ASSERT_TRUE(percent.has_value());
    // "--%" rather than a raw "inf%".
    EXPECT_NEAR(percent->pointSize().width(), 29 + textWidth("--%", 11) + 6, 0.26);
}

TEST(StatusBarImageTest, TheGlyphIsDrawnWithItsYAxisFlipped) {
    const auto image = makeImage(imageBattery(50), glyphOnly, std::nullopt, std::nullopt,
                                 darkAppearance(), false, 0, env());
    ASSERT_TRUE(image.has_value());
    // The nub spans 6.2 to 11.4 points up from the bottom: 6.6 to 11.8 down from the top.
    EXPECT_TRUE(isWhite(pixelAt(image->image, 27, 11.6)));
    EXPECT_TRUE(isClear(pixelAt(image->image, 27, 6.3)));
    // The body's outline at its top (y 3 from the top) and bottom (y 15).
    EXPECT_TRUE(isWhite(pixelAt(image->image, 12, 2.9)) || isWhite(pixelAt(image->image, 12, 3.1)));
    EXPECT_TRUE(isWhite(pixelAt(image->image, 12, 14.9)) ||
                isWhite(pixelAt(image->image, 12, 15.1)));
}

TEST(StatusBarImageTest, WattsAndPercentWidenTheImageAroundTheBattery) {
    const auto image = makeImage(imageBattery(80), allOn, std::string("11.3W"), std::nullopt,
                                 darkAppearance(), false, 0, env());
    ASSERT_TRUE(image.has_value());
    savePng(onBackdrop(image->image), QStringLiteral("status-watts-and-percent"));
    const double w = textWidth("11.3W", 12) + 6;
    const double p = textWidth("80%", 11) + 6;
    EXPECT_NEAR(image->pointSize().width(), w + 28 + p + 1, 0.26);
    // The body starts at the watts width + 1: its left outline, then the green fill.
    EXPECT_TRUE(isWhite(pixelAt(image->image, w + 1, 9)));
    EXPECT_TRUE(near(pixelAt(image->image, innerLeft(w).x(), 9), SystemColors::green()));
    // Text pixels left of the body and right of the nub.
    EXPECT_GT(uitest::countPixels(image->image, QRect(0, 0, static_cast<int>(w) - 6, 18), isWhite),
              20);
    EXPECT_GT(
        uitest::countPixels(image->image, QRect(static_cast<int>(w) + 34, 0, 12, 18), isWhite), 20);

    // Watts off: no watts text is drawn even when one is passed as absent.
    const auto bare = makeImage(imageBattery(80), {true, true, false}, std::nullopt, std::nullopt,
                                darkAppearance(), false, 0, env());
    ASSERT_TRUE(bare.has_value());
    EXPECT_NEAR(bare->pointSize().width(), 28 + p + 1, 0.26);
    savePng(onBackdrop(bare->image), QStringLiteral("status-watts-off"));
}

TEST(StatusBarImageTest, BoltOnExternalPowerEvenWhenNotChargingAndNeverWhileLoading) {
    const auto plugged = makeImage(imageBattery(100, false, true), glyphOnly, std::nullopt,
                                   std::nullopt, darkAppearance(), false, 0, env());
    ASSERT_TRUE(plugged.has_value());
    savePng(onBackdrop(plugged->image), QStringLiteral("status-bolt"));
    // The bolt is white over the green fill at the body's centre, cut free by a clear edge.
    const QRectF bolt(13.35 - 4, 4, 8, 10);
    EXPECT_GT(uitest::countPixels(plugged->image, bolt.toAlignedRect(), isWhite), 10);
    EXPECT_GT(uitest::countPixels(plugged->image, bolt.toAlignedRect(), isClear), 4);

    const auto loading = makeImage(imageBattery(100, false, true), glyphOnly, std::nullopt,
                                   std::nullopt, darkAppearance(), true, 0, env());
    ASSERT_TRUE(loading.has_value());
    EXPECT_FALSE(near(pixelAt(loading->image, innerLeft(0).x(), 9), SystemColors::green()));
}

TEST(StatusBarImageTest, LoadingDrawsSpinnersInsteadOfFiguresAndAPercentSign) {
    for (const double phase : {0.0, 0.25, 0.5}) {
        const auto image = makeImage(std::nullopt, allOn, std::nullopt, std::nullopt,
                                     darkAppearance(), true, phase, env());
        ASSERT_TRUE(image.has_value());
        savePng(onBackdrop(image->image),
                QStringLiteral("status-loading-%1").arg(static_cast<int>(phase * 100)));
        const double w = textWidth("W", 12) + 11 + 6;
        const double p = textWidth("%", 11) + 11 + 6;
        EXPECT_NEAR(image->pointSize().width(), w + 28 + p + 1, 0.26);
        EXPECT_FALSE(image->isTemplate);
        // Three spinners: before "W", in the body and before "%".
        for (const double x : {0.0, w + 1 + 7.9, w + 34}) {
            EXPECT_GT(uitest::countPixels(image->image, QRect(static_cast<int>(x), 4, 9, 10),
                                          [](const QColor& c) { return c.alpha() > 60; }),
                      10)
                << phase << " at " << x;
        }
    }
}

// Brightness of the spinner at an angle (degrees, counter-clockwise on screen from 3 o'clock).
int spinnerAlpha(const QImage& image, double degrees) {
    const double r = 44; // the ring of a 90-point square inset by 1
    const double a = degrees * std::numbers::pi / 180;
    return pixelAt(image, 45 + r * std::cos(a), 45 - r * std::sin(a)).alpha();
}

TEST(StatusBarImageTest, SpinnerTurnsClockwiseAsThePhaseGrows) {
    for (const auto& [phase, gap, arc] :
         {std::tuple{0.0, -22.5, 157.5}, std::tuple{0.25, -112.5, 67.5}}) {
        QImage image(90, 90, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        StatusBarImageRenderer::drawLoadingSymbol(painter, QRectF(0, 0, 90, 90), phase, Qt::white);
        painter.end();
        // The arc is drawn at full strength; the 95-degree gap shows only the faint track.
        EXPECT_GT(spinnerAlpha(image, arc), 200) << phase;
        EXPECT_LT(spinnerAlpha(image, gap), 120) << phase;
        EXPECT_GT(spinnerAlpha(image, gap), 30) << phase;
    }
}

TEST(StatusBarImageTest, AppearanceDecidesTheForeground) {
    EXPECT_EQ(StatusBarImageRenderer::foregroundColor(darkAppearance()), QColor(Qt::white));
    EXPECT_EQ(StatusBarImageRenderer::foregroundColor(lightAppearance()), QColor(Qt::black));
    const auto light = makeImage(imageBattery(50), {false, false, false}, std::nullopt,
                                 std::nullopt, lightAppearance(), false, 0, env());
    ASSERT_TRUE(light.has_value());
    EXPECT_TRUE(isBlack(pixelAt(light->image, innerLeft(0).x(), 9)));
    EXPECT_TRUE(isBlack(pixelAt(light->image, 27, 9)));
}

TEST(StatusBarImageTest, TrayIconIsASquareReadableOnLightAndDarkPanels) {
    const auto glyph = makeImage(imageBattery(64), glyphOnly, std::nullopt, false, darkAppearance(),
                                 false, 0, env());
    ASSERT_TRUE(glyph.has_value());
    const QImage square = TrayStatusItem::squareIcon(*glyph, darkAppearance());
    EXPECT_EQ(square.deviceIndependentSize(), QSizeF(29, 29));
    QImage strip(QSize(2 * square.width(), square.height()), QImage::Format_ARGB32_Premultiplied);
    strip.setDevicePixelRatio(square.devicePixelRatio());
    {
        QPainter painter(&strip);
        painter.fillRect(QRectF(0, 0, 29, 29), QColor(222, 222, 218));
        painter.fillRect(QRectF(29, 0, 29, 29), QColor(28, 25, 23));
        painter.drawImage(QPointF(0, 0), square);
        painter.drawImage(QPointF(29, 0), square);
    }
    savePng(strip, QStringLiteral("status-tray-square-light-and-dark"));
    // Just outside the body's top outline (y 5.5 + 2.5 = 8 in the square) a dark edge shows on
    // the light panel.
    const QColor panel(222, 222, 218);
    const QColor edge = pixelAt(strip, 12, 5.5 + 3 - 1.1);
    EXPECT_LT(edge.lightness(), panel.lightness() - 20);
}

TEST(StatusBarImageTest, ThePortalsColorSchemeDecidesTheTrayGlyphsColours) {
    using Scheme = DesktopColorScheme::Scheme;
    struct Case {
        QVariant value;
        Scheme scheme;
    } cases[] = {
        {QVariant::fromValue(0u), Scheme::noPreference},
        {QVariant::fromValue(1u), Scheme::dark},
        {QVariant::fromValue(2u), Scheme::light},
        {QVariant::fromValue(QDBusVariant(QVariant::fromValue(2u))), Scheme::light}, // "Read"
        {QVariant::fromValue(7u), Scheme::noPreference},
        {QVariant(QStringLiteral("dark")), Scheme::noPreference},
        {QVariant(), Scheme::noPreference},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DesktopColorScheme::schemeFromPortalValue(c.value), c.scheme)
            << c.value.toString().toStdString();
    }

    // A desktop whose palette is dark but whose portal says light: the tray follows the portal,
    // and redraws when it changes.
    auto scheme = std::make_unique<DesktopColorScheme>(darkAppearance(), false);
    DesktopColorScheme* portal = scheme.get();
    TrayStatusItem tray(nullptr, std::move(scheme));
    int changes = 0;
    QObject::connect(&tray, &StatusItem::appearanceChanged, [&changes] { ++changes; });
    EXPECT_EQ(StatusBarImageRenderer::foregroundColor(tray.appearance()), QColor(Qt::white));
    portal->setScheme(Scheme::light);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(StatusBarImageRenderer::foregroundColor(tray.appearance()), QColor(Qt::black));
    portal->setScheme(Scheme::noPreference); // back to the desktop's palette
    EXPECT_EQ(StatusBarImageRenderer::foregroundColor(tray.appearance()), QColor(Qt::white));

    // On a light panel: before, the light glyph drawn for the application's dark palette; now the
    // dark glyph the light scheme asks for, with a light edge.
    const QColor panel(236, 236, 234);
    QImage strip(QSize(64 * 4, 29 * 4), QImage::Format_ARGB32_Premultiplied);
    strip.setDevicePixelRatio(4);
    strip.fill(panel);
    const QPalette light = DesktopColorScheme::appearanceFor(Scheme::light, darkAppearance());
    double x = 2;
    for (const QPalette& appearance : {darkAppearance(), light}) {
        const auto glyph = makeImage(imageBattery(64), {false, true, false}, std::nullopt, false,
                                     appearance, false, 0, env());
        ASSERT_TRUE(glyph.has_value());
        QPainter painter(&strip);
        painter.drawImage(QPointF(x, 0), TrayStatusItem::squareIcon(*glyph, appearance));
        x += 31;
    }
    savePng(strip, QStringLiteral("status-tray-light-panel-before-and-after"));
    // The body's outline, just left of the nub's row: faint before, dark now.
    const QColor before = pixelAt(strip, 2 + 1.0, 14.5);
    const QColor after = pixelAt(strip, 33 + 1.0, 14.5);
    EXPECT_LT(after.lightness(), 90) << after.name().toStdString();
    EXPECT_GT(before.lightness(), after.lightness() + 100) << before.name().toStdString();
}

// A grab of the icon's place in the panel: the panel's colour with the tray's square drawn over
// it at `side` pixels, as the screen shows it.
QImage panelGrab(const QColor& panel, const QImage& square, int side = 22) {
    QImage grab(side, side, QImage::Format_RGB32);
    grab.fill(panel);
    QPainter painter(&grab);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(0, 0, side, side), square);
    return grab;
}

// The opaque pixels of the glyph's outline and fill with colours off: light or dark ones.
int pixelsWhere(const QImage& image, const std::function<bool(const QColor&)>& test) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            count += test(image.pixelColor(x, y)) ? 1 : 0;
        }
    }
    return count;
}

TEST(StatusBarImageTest, TheGlyphFollowsThePanelItSitsOnWhateverTheDesktopPrefers) {
    const ToolbarDisplaySettings coloursOff{false, false, false};
    const QColor darkPanel(28, 25, 23); // the e2e desktop's panel
    const QColor lightPanel(222, 222, 218);
    const auto drawn = [&](const QPalette& appearance) {
        const auto glyph = makeImage(imageBattery(64), coloursOff, std::nullopt, false, appearance,
                                     false, 0, env());
        EXPECT_TRUE(glyph.has_value());
        return TrayStatusItem::squareIcon(*glyph, appearance);
    };

    // The panel's colour from a grab of the icon's place, whichever glyph is drawn there now.
    for (const QColor& panel : {darkPanel, lightPanel}) {
        for (const QPalette& drawnFor : {darkAppearance(), lightAppearance()}) {
            const auto read = TrayStatusItem::panelColourIn(panelGrab(panel, drawn(drawnFor)));
            ASSERT_TRUE(read.has_value());
            EXPECT_TRUE(uitest::near(*read, panel, 8)) << read->name().toStdString();
        }
        // At the size other hosts give the icon.
        const auto large =
            TrayStatusItem::panelColourIn(panelGrab(panel, drawn(darkAppearance()), 48));
        ASSERT_TRUE(large.has_value());
        EXPECT_TRUE(uitest::near(*large, panel, 8));
    }
    EXPECT_FALSE(TrayStatusItem::panelColourIn(QImage()).has_value());

    // No portal and a light desktop palette (what a desktop without a platform theme gives), on
    // a dark panel: the glyph is drawn light for the panel read around it, and the other way.
    struct Case {
        QColor panel;
        std::optional<DesktopColorScheme::Scheme> portal;
        QPalette desktop;
        bool lightGlyph;
    } cases[] = {
        {darkPanel, std::nullopt, lightAppearance(), true},
        {lightPanel, std::nullopt, darkAppearance(), false},
        // A panel need not follow the desktop's preference: the panel wins.
        {darkPanel, DesktopColorScheme::Scheme::light, lightAppearance(), true},
        {lightPanel, DesktopColorScheme::Scheme::dark, darkAppearance(), false},
    };
    QImage strip(QSize(2 * 40 * 4, 30 * 4), QImage::Format_ARGB32_Premultiplied);
    strip.setDevicePixelRatio(4);
    int shown = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.panel.name().toStdString());
        auto owned = std::make_unique<DesktopColorScheme>(c.desktop, false);
        DesktopColorScheme* scheme = owned.get();
        if (c.portal) {
            scheme->setScheme(*c.portal);
        }
        TrayStatusItem tray(nullptr, std::move(owned));
        int changes = 0;
        QObject::connect(&tray, &StatusItem::appearanceChanged, [&changes] { ++changes; });
        // What the icon showed before the panel was read, then after.
        const QImage before = drawn(tray.appearance());
        scheme->setPanelColour(TrayStatusItem::panelColourIn(panelGrab(c.panel, before)));
        EXPECT_EQ(changes, 1);
        const QImage after = drawn(tray.appearance());
        QImage onPanel(after.size(), QImage::Format_ARGB32_Premultiplied);
        onPanel.setDevicePixelRatio(after.devicePixelRatio());
        onPanel.fill(c.panel);
        {
            QPainter painter(&onPanel);
            painter.drawImage(QPointF(0, 0), after);
        }
        const int light = pixelsWhere(onPanel, [](const QColor& p) { return p.lightness() > 200; });
        const int dark = pixelsWhere(onPanel, [](const QColor& p) { return p.lightness() < 50; });
        if (c.lightGlyph) {
            EXPECT_GT(light, 100);
        } else {
            EXPECT_GT(dark, 100);
        }
        if (shown < 2 && !c.portal) {
            QPainter painter(&strip);
            painter.fillRect(QRectF(40 * shown, 0, 40, 30), c.panel);
            painter.drawImage(QPointF(40 * shown + 5.5, 0.5), after);
            ++shown;
        }
    }
    savePng(strip, QStringLiteral("tray-colours-off-dark-and-light-panel"));
}

} // namespace
} // namespace voltaro
