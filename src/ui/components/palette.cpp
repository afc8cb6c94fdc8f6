/*
 * Supplies the program's colours and switches the application to a dark look built from them.
 * Tokens are made on first use and then kept, and many are derived from a smaller set of system
 * colours; the accent is the exception and is looked up on each call. Applying the dark look first
 * records the palette in force, so the desktop's own colours can still be asked for after they
 * have been replaced. That record is the one piece of changing state held here, and it is written
 * once.
 */
#include "ui/components/palette.h"

#include <optional>

#include <QApplication>
#include <QGuiApplication>
#include <QStyleFactory>

namespace voltaro {
namespace {

QColor rgb(double red, double green, double blue) {
    return QColor::fromRgbF(static_cast<float>(red), static_cast<float>(green),
                            static_cast<float>(blue));
}

// White at a fraction of full alpha, rounded to a byte: 0.45 * 255 = 114.75 becomes 115.
QColor whiteAt(double alpha) {
    return QColor(255, 255, 255, qRound(alpha * 255));
}

} // namespace

// Scales the existing alpha instead of replacing it, so a translucent colour becomes fainter
// still: the separator at about 0.45 with opacity 0.2 ends near 0.09.
QColor withOpacity(const QColor& colour, double opacity) {
    QColor result = colour;
    // Written as a negation so that NaN, which fails every comparison, also becomes 0. The clamp
    // keeps the result from being more opaque than the input.
    if (!(opacity >= 0)) {
        opacity = 0;
    } else if (opacity > 1) {
        opacity = 1;
    }
    result.setAlphaF(static_cast<float>(colour.alphaF() * opacity));
    return result;
}

namespace SystemColors {

// Defines a token as a function around a local static. The colour is built on the first call, so
// tokens may use one another without depending on the order in which globals are initialised, and
// the returned reference stays valid while the program runs. The value is frozen from then on, so
// it suits only colours that do not change.
#define VOLTARO_COLOUR(name, value)                                                                \
    const QColor& name() {                                                                         \
        static const QColor colour = value;                                                        \
        return colour;                                                                             \
    }

VOLTARO_COLOUR(windowBackground, QColor(0x24, 0x25, 0x29))
VOLTARO_COLOUR(underPageBackground, QColor(0x1a, 0x1b, 0x1e))
VOLTARO_COLOUR(controlBackground, QColor(0x1c, 0x1d, 0x21))
VOLTARO_COLOUR(separator, whiteAt(0.45))
VOLTARO_COLOUR(label, whiteAt(0.88))
VOLTARO_COLOUR(secondaryLabel, whiteAt(0.58))
VOLTARO_COLOUR(tertiaryLabel, whiteAt(0.34))
VOLTARO_COLOUR(green, QColor(0x30, 0xd1, 0x58))
VOLTARO_COLOUR(orange, QColor(0xff, 0x9f, 0x0a))
VOLTARO_COLOUR(cyan, QColor(0x5a, 0xc8, 0xf5))
VOLTARO_COLOUR(red, QColor(0xff, 0x45, 0x3a))
VOLTARO_COLOUR(purple, QColor(0xbf, 0x5a, 0xf2))
VOLTARO_COLOUR(defaultAccent, QColor(0x0a, 0x84, 0xff))

QColor accent() {
    // The cast yields null both when there is no application object and when it is a core one
    // without a GUI, where there is no application palette worth asking.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
        return defaultAccent();
    }
    // Returned by value and read afresh, so a later palette change shows up at the next call.
    return QGuiApplication::palette().color(QPalette::Active, QPalette::Highlight);
}

} // namespace SystemColors

namespace Palette {

VOLTARO_COLOUR(primary100, rgb(0.91, 0.96, 1.0))
VOLTARO_COLOUR(primary200, rgb(0.82, 0.91, 1.0))
VOLTARO_COLOUR(primary300, rgb(0.70, 0.84, 1.0))
VOLTARO_COLOUR(primary400, rgb(0.55, 0.75, 1.0))
VOLTARO_COLOUR(primary500, rgb(0.37, 0.64, 1.0))
QColor primary600() {
    // Not made with the macro, which would freeze the accent at its first reading.
    return SystemColors::accent();
}
VOLTARO_COLOUR(primary700, rgb(0.11, 0.40, 0.88))
VOLTARO_COLOUR(primary800, rgb(0.08, 0.31, 0.71))
VOLTARO_COLOUR(primary900, rgb(0.06, 0.23, 0.54))
VOLTARO_COLOUR(accent100, rgb(0.89, 0.98, 0.97))
VOLTARO_COLOUR(accent200, rgb(0.76, 0.96, 0.93))
VOLTARO_COLOUR(accent300, rgb(0.61, 0.92, 0.88))
VOLTARO_COLOUR(accent400, rgb(0.45, 0.87, 0.83))
VOLTARO_COLOUR(accent500, rgb(0.29, 0.81, 0.76))
VOLTARO_COLOUR(accent600, rgb(0.19, 0.68, 0.64))
VOLTARO_COLOUR(accent700, rgb(0.15, 0.54, 0.51))
VOLTARO_COLOUR(accent800, rgb(0.12, 0.42, 0.40))
VOLTARO_COLOUR(accent900, rgb(0.09, 0.30, 0.29))
VOLTARO_COLOUR(bgPrimary, SystemColors::windowBackground())
VOLTARO_COLOUR(bgSecondary, SystemColors::underPageBackground())
VOLTARO_COLOUR(bgPanel, SystemColors::controlBackground())
VOLTARO_COLOUR(surface, withOpacity(SystemColors::controlBackground(), 0.85))
VOLTARO_COLOUR(surfaceElevated, SystemColors::controlBackground())
VOLTARO_COLOUR(border, withOpacity(SystemColors::separator(), 0.2))
VOLTARO_COLOUR(green, SystemColors::green())
VOLTARO_COLOUR(amber, SystemColors::orange())
VOLTARO_COLOUR(cyan, SystemColors::cyan())
VOLTARO_COLOUR(coral, SystemColors::red())
VOLTARO_COLOUR(purple, SystemColors::purple())
VOLTARO_COLOUR(textPrimary, SystemColors::label())
VOLTARO_COLOUR(textSecondary, SystemColors::secondaryLabel())
VOLTARO_COLOUR(textTertiary, SystemColors::tertiaryLabel())

#undef VOLTARO_COLOUR

} // namespace Palette

// Takes just the highlight from base; the remaining roles come from the fixed dark colours.
// Setting a role without a group applies it to the active, inactive and disabled groups alike.
QPalette darkApplicationPalette(const QPalette& base) {
    const QColor window = SystemColors::windowBackground();
    const QColor text(0xe6, 0xe7, 0xea);
    const QColor disabledText(0x7c, 0x7f, 0x86);
    QPalette palette;
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, SystemColors::controlBackground());
    palette.setColor(QPalette::AlternateBase, window.lighter(112));
    palette.setColor(QPalette::ToolTipBase, QColor(0x30, 0x32, 0x37));
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, disabledText);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, QColor(0x32, 0x34, 0x39));
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, SystemColors::red());
    palette.setColor(QPalette::Light, QColor(0x4a, 0x4d, 0x54));
    palette.setColor(QPalette::Midlight, QColor(0x3c, 0x3f, 0x45));
    palette.setColor(QPalette::Mid, QColor(0x2c, 0x2e, 0x33));
    palette.setColor(QPalette::Dark, QColor(0x16, 0x17, 0x1a));
    palette.setColor(QPalette::Shadow, QColor(0x0a, 0x0a, 0x0c));
    QColor highlight = base.color(QPalette::Active, QPalette::Highlight);
    // Saturation runs from 0 to 255. A plain grey has 0 and so gives way to the default accent,
    // while a clearly coloured highlight is kept.
    if (!highlight.isValid() || highlight.saturation() < 40) {
        // A grey or missing highlight is no accent of the user's.
        highlight = SystemColors::defaultAccent();
    }
    palette.setColor(QPalette::Highlight, highlight);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, highlight.lighter(120));
    palette.setColor(QPalette::LinkVisited, highlight);
    // Must follow the settings above, which wrote the normal text colour into the disabled group
    // as well.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, disabledText);
    }
    return palette;
}

namespace {

// The slot shared by desktopPalette and applyDarkAppearance, handed out by reference so it can be
// filled. It is empty until the dark look is first applied.
std::optional<QPalette>& savedDesktopPalette() {
    static std::optional<QPalette> palette;
    return palette;
}

} // namespace

QPalette desktopPalette() {
    return savedDesktopPalette().value_or(QApplication::palette());
}

void applyDarkAppearance(QApplication& application) {
    // Read before the style and palette are replaced, because afterwards the application's palette
    // would no longer be the desktop's.
    const QPalette platform = QApplication::palette();
    // Saved on the first call only: on a second one the palette just read is already the dark one.
    // Its highlight still passes through to the new palette, so the accent survives a repeat.
    if (!savedDesktopPalette()) {
        savedDesktopPalette() = platform;
    }
    // The factory returns null for a style it cannot create, and the current style then stays. The
    // application takes ownership of the style it is given.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
        QApplication::setStyle(fusion);
    }
    application.setPalette(darkApplicationPalette(platform));
}

} // namespace voltaro
