#pragma once

#include "core/drain_snapshot.h"

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QSize>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace voltaro::uitest {

// A process record with the fields the rows and icons read.
ProcessDrain drain(std::int64_t pid, std::string name, double watts,
                   std::optional<std::string> displayName = {},
                   std::optional<std::string> bundleID = {});

// Lays the widget out at `width` (its size hint's width when 0) and its height for that width.
void layOut(QWidget& widget, int width = 0);
// Lets a shown window take in what was posted to it and lay itself out again, a few rounds.
void settle(QWidget& window);
// The widget drawn into an image of its own size at `pixelRatio`, over the dark backdrop the
// components sit on (transparent when `backdrop` is false).
QImage render(QWidget& widget, double pixelRatio = 1.0, bool backdrop = true);
// Saves `image` as <build folder>/ui-screenshots/<name>.png and returns the path.
QString savePng(const QImage& image, const QString& name);
// The colour at a logical point of an image made by render().
QColor pixelAt(const QImage& image, double x, double y);
// Whether two colours are within `tolerance` in every channel.
bool near(const QColor& a, const QColor& b, int tolerance = 6);
// Counts pixels in the logical rectangle whose colour passes `test`.
int countPixels(const QImage& image, const QRect& logical,
                const std::function<bool(const QColor&)>& test);
// A small or scaled screen for the windows that must fit one: its size in pixels, a panel of
// `panelPixels` along its top, and the scale the desktop draws at.
struct SmallScreen {
    const char* name;
    QSize pixels;
    int panelPixels;
    double scale;
    // The room for windows, in the desktop's (logical) coordinates.
    QRect area() const;
};
// 800 × 480 and 1024 × 600 at scale 1, 1440 × 900 at scale 2.
const std::vector<SmallScreen>& smallScreens();
// A picture of the whole screen: its panel, and `window` (drawn at the screen's scale) with its
// top left at `at`, in logical coordinates.
QImage onScreen(const SmallScreen& screen, const QImage& window, QPoint at);

// A key as the window system delivers it to the focused widget (`fallback` when none has it):
// pressed and let go.
void pressKey(Qt::Key key, QWidget* fallback);
// The keys that press a focused button: once, or held down since before now (its repeats, then
// its release).
enum class ButtonKey { returnKey, space, heldReturn, heldSpace };
void pressButtonKey(ButtonKey key, QWidget* fallback);

// Runs the event loop until `done` holds or `timeoutMs` passes; returns `done()`.
bool waitFor(const std::function<bool()>& done, int timeoutMs = 60000);

// The environment the program is started in by a test: this one's, with the user's folders
// under `user` (home, config, data-home, cache, run), the machine's /sys at `sysfsRoot`, and
// nothing that would send its history or state elsewhere.
QProcessEnvironment programEnvironment(const QString& user, const QString& sysfsRoot);
// Asks a running process to end, and kills it when it has not within `graceMs`.
void stopProcess(QProcess& process, int graceMs, int killWaitMs = 30000);

} // namespace voltaro::uitest
