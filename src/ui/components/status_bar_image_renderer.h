#pragma once

#include "core/sampling_config.h"
#include "sampling/render_states.h"

#include <QImage>
#include <QPalette>

#include <optional>
#include <string>

// The status item's drawn battery glyph: an outlined battery with a nub and a level fill,
// optionally preceded by the watts text and followed by the percentage, with a charging bolt and
// a spinner while the first reading is awaited. Stateless; main thread (it uses fonts).
namespace voltaro::StatusBarImageRenderer {

// The image is always this many points high.
inline constexpr double imageHeight = 18;

struct Image {
    // Sized in points times the pixel ratio, with that ratio set.
    QImage image;
    // Drawn in one colour (colours off, or the fallback symbol): a desktop may tint it.
    bool isTemplate = false;

    // The size in points.
    QSizeF pointSize() const { return image.deviceIndependentSize(); }
};

// What the drawing reads besides its arguments.
struct Environment {
    // The machine's low-power mode at the moment of drawing: a yellow fill.
    bool systemLowPowerMode = false;
    double pixelRatio = 2.0;
};

// Everything an image is drawn from: equal inputs draw equal images, so an image need only be
// drawn again when they change.
struct Inputs {
    bool hasInfo = false;
    double levelPercent = 0;
    bool isCharging = false;
    bool externalPowerConnected = false;
    ToolbarDisplaySettings settings;
    std::optional<std::string> wattsText;
    bool showPercentage = false;
    QRgb foreground = 0;
    bool isLoading = false;
    double loadingPhase = 0;
    bool systemLowPowerMode = false;
    double pixelRatio = 1;

    friend bool operator==(const Inputs&, const Inputs&) = default;
};

// The inputs of makeImage with the same arguments.
Inputs inputsOf(const std::optional<BatteryRuntimeInfo>& info,
                const ToolbarDisplaySettings& settings, const std::optional<std::string>& wattsText,
                std::optional<bool> showPercentage, const std::optional<QPalette>& appearance,
                bool isLoading, double loadingPhase, const Environment& environment = {});

// `wattsText` is drawn unchanged when present; `showPercentage` none means the settings' choice;
// `appearance` none means the application palette. Absent only when the fallback symbol
// cannot be made.
std::optional<Image> makeImage(const std::optional<BatteryRuntimeInfo>& info,
                               const ToolbarDisplaySettings& settings,
                               const std::optional<std::string>& wattsText,
                               std::optional<bool> showPercentage,
                               const std::optional<QPalette>& appearance, bool isLoading,
                               double loadingPhase, const Environment& environment = {});

// White on a dark appearance (a dark window colour), black otherwise.
QColor foregroundColor(const std::optional<QPalette>& appearance);
// The fill colour of a level: yellow in low-power mode, green while charging, red below 20 %,
// else green.
QColor statusColor(const BatteryRuntimeInfo& info, bool systemLowPowerMode);

// The loading spinner in `square` (points, y down): a faint ring and a 265-degree arc that
// turns once clockwise as `phase` grows from 0 to 1.
void drawLoadingSymbol(QPainter& painter, const QRectF& square, double phase, const QColor& colour);

} // namespace voltaro::StatusBarImageRenderer
