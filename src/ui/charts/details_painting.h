#pragma once

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QString>
#include <QWidget>

class QPainter;
class QLabel;
class QScrollBar;

// Drawing shared by the details window's sections: its card look, the soft shadow of the
// floating tooltips, and a text that shrinks before it elides.
namespace voltaro {

// System colours of the dark appearance that the shared tokens do not offer yet.
namespace DetailsColors {
const QColor& blue();
const QColor& pink();
} // namespace DetailsColors

// The window's own card: corner radius 16, `Palette::surfaceElevated`, a 0.5 hairline border.
void paintDetailsCard(QPainter& painter, const QRectF& bounds, double radius = 16);

// A rounded card floating over a chart: a blurred shadow (approximated by stacked translucent
// outlines), a translucent black fill and a thin white border.
struct FloatingCardStyle {
    double radius = 10;
    double fillOpacity = 0.82;
    double borderOpacity = 0.2;
    double borderWidth = 0.8;
    double shadowOpacity = 0.35;
    double shadowBlur = 10;
    double shadowOffsetY = 4;
};
void paintFloatingCard(QPainter& painter, const QRectF& bounds, const FloatingCardStyle& style);

// The scale (between `minimumScale` and 1) at which `text` in `font` fits `width`.
double fittingScale(const QString& text, const QFont& font, double width, double minimumScale);
// `font` scaled by `scale` (pixel sizes; at least 1).
QFont scaledFont(const QFont& font, double scale);

// The inner padding of the charts' floating tooltips, and the font of their time line.
constexpr double kChartTooltipPaddingX = 10;
constexpr double kChartTooltipPaddingY = 8;
QFont chartTooltipTimeFont();

// A slim, rounded scroll indicator without arrows, on a clear track.
void styleSlimScrollBar(QScrollBar* bar);

// The line a chart shows over its plot when it has nothing to draw and says why; hidden until
// given a text. Placed by the chart's owner over the chart's rectangle.
QLabel* makeChartNote(QWidget* chart);

// A widget with the window's card look behind its children.
class DetailsCard : public QWidget {
    Q_OBJECT

public:
    explicit DetailsCard(QWidget* parent = nullptr, double radius = 16);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double radius_;
};

} // namespace voltaro
