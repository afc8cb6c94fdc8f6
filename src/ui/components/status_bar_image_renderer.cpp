/*
 * Draws the tray image: optional watts, a battery with its fill and bolt, and an optional
 * percentage, or a plug when there is no battery information. makeImage first measures the texts
 * it will draw, adds up the width, creates a transparent image of that size and then paints from
 * left to right. Widths and drawing offsets are separate constants that must agree, or blocks
 * overlap or get cut off. While loading, spinners take the place of the figures and the fill.
 * inputsOf gathers the values that decide the picture without drawing anything.
 */
#include "ui/components/status_bar_image_renderer.h"

#include "ui/components/app_typeface.h"
#include "ui/components/palette.h"
#include "ui/components/power_text.h"
#include "ui/components/system_symbol.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace voltaro::StatusBarImageRenderer {
namespace {

// The drawing follows the glyph's own layout, whose y axis points up: every rectangle is given
// bottom-up and flipped here for the painter.
QRectF up(double x, double y, double width, double height) {
    // A rectangle at y 3 with height 12 gets its top edge at imageHeight - 15.
    return {x, imageHeight - y - height, width, height};
}

const QColor& systemYellow() {
    static const QColor colour(255, 214, 10);
    return colour;
}

struct Text {
    QString text;
    QFont font;
    double width = 0;
    double height = 0;
};

Text measure(const QString& text, const QFont& font) {
    const QFontMetricsF metrics(font);
    return {text, font, metrics.horizontalAdvance(text), metrics.height()};
}

// A text in a rectangle of its measured size, centred on the image's height.
void drawText(QPainter& painter, const Text& text, double x, const QColor& colour) {
    painter.setFont(text.font);
    painter.setPen(colour);
    // The box is exactly the measured size, so clipping is turned off for glyphs that reach beyond
    // their advance.
    const QRectF box(x, (imageHeight - text.height) / 2, text.width, text.height);
    painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip, text.text);
}

QImage newImage(double width, double pixelRatio) {
    const double ratio =
        std::isfinite(pixelRatio) && pixelRatio >= 1 && pixelRatio <= 8 ? pixelRatio : 1.0;
    // Rounded up so that a fractional width loses nothing at the right edge: 46.3 at ratio 2 gives
    // 93 pixels.
    QImage image(static_cast<int>(std::ceil(width * ratio)),
                 static_cast<int>(std::ceil(imageHeight * ratio)),
                 QImage::Format_ARGB32_Premultiplied);
    // From here on painters work in logical units, so the drawing code uses the same coordinates
    // at each ratio.
    image.setDevicePixelRatio(ratio);
    // A new QImage holds undefined pixels until it is filled.
    image.fill(Qt::transparent);
    return image;
}

// A machine without a battery: a mains plug (never a battery that would read as full), after
// the watts where they are shown.
std::optional<Image> noBatterySymbol(const std::optional<std::string>& wattsText,
                                     const QColor& colour, double pixelRatio) {
    static const QString name = QStringLiteral("powerplug.fill");
    if (!SystemSymbol::exists(name)) {
        return std::nullopt;
    }
    std::optional<Text> watts;
    double wattsWidth = 0;
    if (wattsText) {
        watts = measure(QString::fromStdString(*wattsText), systemFont(12, QFont::Medium));
        wattsWidth = watts->width + 6;
    }
    QImage image = newImage(wattsWidth + 18, pixelRatio);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    if (watts) {
        drawText(painter, *watts, 0, colour);
    }
    // The 14-unit symbol has 2 units on either side within the 18 reserved for it. This rectangle
    // is already top-down and does not go through up().
    SystemSymbol::paint(painter, name, QRectF(wattsWidth + 2, 2, 14, 14), colour);
    painter.end();
    return Image{image, true};
}

// The bolt over the fill, cut free of it by a clear outline so that it stays visible when the
// fill has the bolt's own colour.
void drawBolt(QPainter& painter, const QRectF& box, const QColor& colour) {
    static const QString name = QStringLiteral("bolt.fill");
    if (!SystemSymbol::exists(name)) {
        return;
    }
    const double ratio = painter.device()->devicePixelRatioF();
    // Rendered at device resolution to stay sharp: a box 10 high at ratio 2 asks for 20 pixels.
    const int pixels = static_cast<int>(std::ceil(box.height() * ratio));
    const QImage bolt = SystemSymbol::image(name, pixels, colour);
    const QImage halo = SystemSymbol::image(name, pixels, Qt::black);
    if (bolt.isNull() || halo.isNull()) {
        return;
    }
    // The symbol image is drawn into a square as high as the box and centred on it, so for an 8 by
    // 10 box it reaches 1 unit past each side.
    const QRectF square(box.center().x() - box.height() / 2, box.top(), box.height(), box.height());
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // This mode erases what is already painted according to the source's alpha, so the halo's
    // black never shows. Four copies shifted by 0.9 clear a rim around the bolt.
    painter.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    constexpr double cut = 0.9;
    for (const QPointF offset :
         {QPointF(-cut, 0), QPointF(cut, 0), QPointF(0, -cut), QPointF(0, cut)}) {
        painter.drawImage(square.translated(offset), halo);
    }
    // Without switching back, the bolt itself would erase instead of paint.
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawImage(square, bolt);
    painter.restore();
}

} // namespace

QColor foregroundColor(const std::optional<QPalette>& appearance) {
    const QPalette palette = appearance.value_or(QApplication::palette());
    // A dark window background gets white, a light one black; lightness runs from 0 to 255.
    return palette.color(QPalette::Window).lightness() < 128 ? QColor(Qt::white)
                                                             : QColor(Qt::black);
}

// The order sets the priority: low power mode beats charging, and charging beats a low level. A
// battery at 10% is red, but green while charging; exactly 20% is already green.
QColor statusColor(const BatteryRuntimeInfo& info, bool systemLowPowerMode) {
    if (systemLowPowerMode) {
        return systemYellow();
    }
    if (info.isCharging) {
        return SystemColors::green();
    }
    if (info.levelPercent < 20) {
        return SystemColors::red();
    }
    return SystemColors::green();
}

void drawLoadingSymbol(QPainter& painter, const QRectF& square, double phase,
                       const QColor& colour) {
    // The inset of 1 holds the arc's 1.35 pen, which reaches 0.675 beyond its path, inside the
    // square.
    const QRectF ring = square.adjusted(1, 1, -1, -1);
    const double turns = std::isfinite(phase) ? phase : 0.0;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    QColor track = colour;
    track.setAlphaF(0.3f);
    painter.setPen(QPen(track, 1.0));
    painter.drawEllipse(ring);
    // Angles count counter-clockwise on screen, as in the glyph's own y-up layout.
    const double start = 25 - 360 * turns;
    QPainterPath arc;
    // Starts the path on the ring itself; arcTo alone would first draw a line to the arc from the
    // path's origin.
    arc.arcMoveTo(ring, start);
    arc.arcTo(ring, start, 265);
    painter.setPen(QPen(colour, 1.35, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(arc);
    painter.restore();
}

Inputs inputsOf(const std::optional<BatteryRuntimeInfo>& info,
                const ToolbarDisplaySettings& settings, const std::optional<std::string>& wattsText,
                std::optional<bool> showPercentage, const std::optional<QPalette>& appearance,
                bool isLoading, double loadingPhase, const Environment& environment) {
    Inputs inputs;
    // Keeps a missing battery apart from one whose values happen to equal the defaults.
    inputs.hasInfo = info.has_value();
    if (info) {
        inputs.levelPercent = info->levelPercent;
        inputs.isCharging = info->isCharging;
        inputs.externalPowerConnected = info->externalPowerConnected;
    }
    inputs.settings = settings;
    inputs.wattsText = wattsText;
    // The same fallback as in makeImage: an explicit choice wins over the setting. The two must
    // stay alike for these inputs to describe the drawn image.
    inputs.showPercentage = showPercentage.value_or(settings.showPercentage);
    inputs.foreground = foregroundColor(appearance).rgba();
    inputs.isLoading = isLoading;
    // The phase only turns the spinner.
    inputs.loadingPhase = isLoading ? loadingPhase : 0;
    inputs.systemLowPowerMode = environment.systemLowPowerMode;
    inputs.pixelRatio = environment.pixelRatio;
    return inputs;
}

std::optional<Image> makeImage(const std::optional<BatteryRuntimeInfo>& info,
                               const ToolbarDisplaySettings& settings,
                               const std::optional<std::string>& wattsText,
                               std::optional<bool> showPercentage,
                               const std::optional<QPalette>& appearance, bool isLoading,
                               double loadingPhase, const Environment& environment) {
    const QColor foreground = foregroundColor(appearance);
    // Loading without battery information does not end here; it draws the battery outline with a
    // spinner inside.
    if (!info && !isLoading) {
        return noBatterySymbol(wattsText, foreground, environment.pixelRatio);
    }
    const QColor fill = info && settings.showColors
                            ? statusColor(*info, environment.systemLowPowerMode)
                            : foreground;

    const QFont wattsFont = systemFont(12, QFont::Medium);
    const QFont percentFont = systemFont(11, QFont::Medium);

    // With this set, the given watts text is ignored. If loading while the watts setting is off, a
    // text that was passed in is still drawn.
    const bool wattsSpinner = isLoading && settings.showWatts;
    // Text is measured only where it is drawn: the compact image, drawn every cycle, has none.
    std::optional<Text> placeholder;
    std::optional<Text> watts;
    double wattsWidth = 0;
    if (wattsSpinner) {
        placeholder = measure(QStringLiteral("W"), wattsFont);
        // The spinner is 9 wide and the W starts at 11, leaving 2 between them; the last 6
        // separate the block from the battery.
        wattsWidth = placeholder->width + 11 + 6;
    } else if (wattsText) {
        watts = measure(QString::fromStdString(*wattsText), wattsFont);
        wattsWidth = watts->width + 6;
    }

    std::optional<Text> percent;
    double percentWidth = 0;
    if (showPercentage.value_or(settings.showPercentage)) {
        const QString text = isLoading ? QStringLiteral("%")
                             : info ? QString::fromStdString(formatLevelPercent(info->levelPercent))
                                    : QStringLiteral("%");
        percent = measure(text, percentFont);
        percentWidth = percent->width + (isLoading ? 11 : 0) + 6;
    }

    // The battery takes 28, its nub ending at 27.9. The percentage starts 6 further on, at 34, or
    // at 45 behind its spinner, and ends 1 before the image's edge.
    const double width = wattsWidth + 28 + percentWidth + 1;
    QImage image = newImage(width, environment.pixelRatio);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);

    // Watts block.
    if (wattsSpinner) {
        drawLoadingSymbol(painter, up(0, 4.5, 9, 9), loadingPhase, foreground);
        drawText(painter, *placeholder, 11, foreground);
    } else if (watts) {
        drawText(painter, *watts, 0, foreground);
    }

    // Body and nub.
    const double w = wattsWidth;
    const QRectF body = up(w + 1, 3, 24.7, 12);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(foreground, 1.0));
    painter.drawRoundedRect(body, 2.4, 2.4);
    painter.setPen(Qt::NoPen);
    painter.setBrush(foreground);
    painter.drawRoundedRect(up(w + 26.1, 6.2, 1.8, 5.2), 0.9, 0.9);

    // Leaves 21.5 by 8.8 for the fill, with a clear gap to the outline. The spinner's square comes
    // out 8.6 on a side.
    const QRectF inner = body.adjusted(1.6, 1.6, -1.6, -1.6);
    if (isLoading) {
        const double side = std::min(inner.width(), inner.height()) - 0.2;
        const QRectF square(inner.center().x() - side / 2, inner.center().y() - side / 2, side,
                            side);
        drawLoadingSymbol(painter, square, loadingPhase, foreground);
    } else if (info) {
        const double level = info->levelPercent;
        // Written so that NaN gives no fill.
        const double fraction = level > 0 ? (level < 100 ? level / 100 : 1.0) : 0.0;
        // A level of 50 fills 10.75 of the 21.5 units; levels above 100 stop at the full width.
        const double fillWidth = inner.width() * fraction;
        // Skips slivers: below roughly 0.5% the battery looks empty.
        if (fillWidth > 0.1) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(fill);
            painter.drawRoundedRect(QRectF(inner.left(), inner.top(), fillWidth, inner.height()),
                                    1.4, 1.4);
        }
    }

    // Drawn after the fill, because the bolt's outline is cut out of what is already there. It
    // depends on external power, not on charging, so a plugged-in battery that is not charging
    // shows it too.
    if (info && info->externalPowerConnected && !isLoading) {
        const QPointF centre = body.center();
        drawBolt(painter, QRectF(centre.x() - 4, centre.y() - 5, 8, 10), foreground);
    }

    if (percent) {
        if (isLoading) {
            drawLoadingSymbol(painter, up(w + 34, 4.5, 9, 9), loadingPhase, foreground);
            drawText(painter, *percent, w + 45, foreground);
        } else {
            drawText(painter, *percent, w + 34, foreground);
        }
    }
    painter.end();
    // The flag follows the setting, not what was painted: a loading image with colours on uses the
    // foreground alone and still gets false.
    return Image{image, !settings.showColors};
}

} // namespace voltaro::StatusBarImageRenderer
