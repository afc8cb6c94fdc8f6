/*
 * Gives UI tests an offscreen Qt application and the tools to lay out widgets, draw them to
 * images, inspect pixels, send keys and run the program as a child process. The test runner
 * creates the application before the first test, so widgets must be made inside tests. The usual
 * path is layOut() or settle(), then render(), then pixelAt() or countPixels(). Callers give
 * logical coordinates, and the image's device pixel ratio carries the scale from drawing to
 * reading.
 */
#include "ui/support/ui_test_support.h"

#include "ui/components/app_background.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLayout>
#include <QPainter>
#include <QThread>
#include <QWidget>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace voltaro::uitest {
namespace {

// One QApplication for the whole test program, on the main thread, offscreen.
class QtEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        // Must come before the QApplication is built, as its constructor picks the platform
        // plugin; set later, the tests would look for a real display.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // QApplication keeps references to argc and argv for its whole life, so they are static
        // rather than locals of SetUp().
        static int argc = 1;
        static char name[] = "ui_tests";
        static char* argv[] = {name, nullptr};
        application_ = new QApplication(argc, argv);
    }
    void TearDown() override {
        delete application_;
        application_ = nullptr;
    }

private:
    QApplication* application_ = nullptr;
};

// Registered during static initialisation, before main(); the framework then owns the pointer and
// calls SetUp() and TearDown() around the whole run.
[[maybe_unused]] const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

} // namespace

ProcessDrain drain(std::int64_t pid, std::string name, double watts,
                   std::optional<std::string> displayName, std::optional<std::string> bundleID) {
    ProcessDrain process;
    process.pid = pid;
    process.name = std::move(name);
    process.drainW = watts;
    process.displayName = std::move(displayName);
    process.bundleID = std::move(bundleID);
    return process;
}

void layOut(QWidget& widget, int width) {
    widget.ensurePolished();
    if (QLayout* layout = widget.layout()) {
        layout->activate();
    }
    const QSize hint = widget.sizeHint();
    const int w = width > 0 ? width : hint.width();
    int h = widget.hasHeightForWidth() ? widget.heightForWidth(w) : hint.height();
    if (h <= 0) {
        h = hint.height();
    }
    widget.resize(w, h);
    if (QLayout* layout = widget.layout()) {
        layout->activate();
        // Rows grow when their width changes the layout (a second pass settles it).
        const int settled = widget.sizeHint().height();
        // Height-for-width widgets already have the height for w, so just the others take the new
        // hint.
        if (!widget.hasHeightForWidth() && settled != h) {
            widget.resize(w, settled);
            layout->activate();
        }
    }
}

void settle(QWidget& window) {
    // Handling one event can post others, such as a layout request after a resize, so one round
    // might leave the window half updated.
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        if (auto* layout = window.layout()) {
            layout->activate();
        }
    }
}

QImage render(QWidget& widget, double pixelRatio, bool backdrop) {
    const QSize size = widget.size();
    // Rounded to whole pixels: 101 logical units at ratio 1.5 make 151.5, so 152 pixels.
    QImage image(qRound(size.width() * pixelRatio), qRound(size.height() * pixelRatio),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(pixelRatio);
    image.fill(Qt::transparent);
    {
        // The block ends this painter before widget.render() opens its own, since an image takes
        // one active painter at a time.
        QPainter painter(&image);
        if (backdrop) {
            AppBackground::paint(painter, QRectF(QPointF(0, 0), QSizeF(size)));
        }
    }
    // DrawChildren without DrawWindowBackground keeps the widget's window background out, so the
    // backdrop or the transparency stays visible behind the children.
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

QString savePng(const QImage& image, const QString& name) {
    const QByteArray base = qgetenv("VOLTARO_TEST_BINARY_DIR");
    const QString folder = (base.isEmpty() ? QDir::currentPath() : QString::fromLocal8Bit(base)) +
                           QStringLiteral("/ui-screenshots");
    QDir().mkpath(folder);
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    image.save(path);
    return path;
}

QRect SmallScreen::area() const {
    // Rounded up so that a row the panel covers in part is not offered to windows. For 1440 × 900
    // at scale 2, 24 pixels give 12, leaving 720 × 438 from y = 12.
    const int panel = static_cast<int>(std::ceil(panelPixels / scale));
    return QRect(0, panel, static_cast<int>(pixels.width() / scale),
                 static_cast<int>(pixels.height() / scale) - panel);
}

const std::vector<SmallScreen>& smallScreens() {
    static const std::vector<SmallScreen> screens{
        {"800x480", QSize(800, 480), 24, 1.0},
        {"1024x600", QSize(1024, 600), 24, 1.0},
        {"1440x900-scale2", QSize(1440, 900), 24, 2.0},
    };
    return screens;
}

QImage onScreen(const SmallScreen& screen, const QImage& window, QPoint at) {
    QImage picture(screen.pixels, QImage::Format_ARGB32_Premultiplied);
    picture.setDevicePixelRatio(screen.scale);
    // A plain desktop under a panel: whatever of the window lies outside the screen is lost.
    picture.fill(QColor(58, 64, 76));
    QPainter painter(&picture);
    painter.fillRect(
        QRectF(0, 0, screen.pixels.width() / screen.scale, screen.panelPixels / screen.scale),
        QColor(20, 20, 22));
    painter.drawImage(QPointF(at), window);
    return picture;
}

namespace {

void sendKey(QEvent::Type type, Qt::Key key, bool autoRepeat, QWidget* fallback) {
    // Focus is looked up for each event, so when a press moves the focus, the release goes to the
    // newly focused widget.
    QWidget* to = QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : fallback;
    QString text;
    if (key == Qt::Key_Space) {
        text = QStringLiteral(" ");
    } else if (key == Qt::Key_Return) {
        text = QStringLiteral("\r");
    } else if (key == Qt::Key_Tab) {
        text = QStringLiteral("\t");
    }
    QKeyEvent event(type, key, Qt::NoModifier, text, autoRepeat);
    QApplication::sendEvent(to, &event);
}

} // namespace

void pressKey(Qt::Key key, QWidget* fallback) {
    sendKey(QEvent::KeyPress, key, false, fallback);
    sendKey(QEvent::KeyRelease, key, false, fallback);
}

void pressButtonKey(ButtonKey key, QWidget* fallback) {
    switch (key) {
    case ButtonKey::returnKey:
        pressKey(Qt::Key_Return, fallback);
        return;
    case ButtonKey::space:
        pressKey(Qt::Key_Space, fallback);
        return;
    case ButtonKey::heldReturn:
    case ButtonKey::heldSpace: {
        const Qt::Key held = key == ButtonKey::heldReturn ? Qt::Key_Return : Qt::Key_Space;
        // Five repeats, each a press and a release marked auto-repeat, with no plain press first
        // because the key went down earlier. The release without the mark is the real letting go.
        for (int i = 0; i < 5; ++i) {
            sendKey(QEvent::KeyPress, held, true, fallback);
            sendKey(QEvent::KeyRelease, held, true, fallback);
        }
        sendKey(QEvent::KeyRelease, held, false, fallback);
        return;
    }
    }
}

QColor pixelAt(const QImage& image, double x, double y) {
    const double ratio = image.devicePixelRatio();
    // Truncates to the pixel that holds the point: (10.5, 3) at ratio 2 reads pixel (21, 6). The
    // point must lie inside the image.
    return image.pixelColor(static_cast<int>(x * ratio), static_cast<int>(y * ratio));
}

bool near(const QColor& a, const QColor& b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

int countPixels(const QImage& image, const QRect& logical,
                const std::function<bool(const QColor&)>& test) {
    const double ratio = image.devicePixelRatio();
    const QRect area(qRound(logical.x() * ratio), qRound(logical.y() * ratio),
                     qRound(logical.width() * ratio), qRound(logical.height() * ratio));
    // Clipping keeps pixelColor() inside the image. A rectangle wholly outside it becomes empty,
    // its right less than its left, so the loops do not run and the count is 0.
    const QRect bounded = area.intersected(image.rect());
    int count = 0;
    for (int y = bounded.top(); y <= bounded.bottom(); ++y) {
        for (int x = bounded.left(); x <= bounded.right(); ++x) {
            if (test(image.pixelColor(x, y))) {
                ++count;
            }
        }
    }
    return count;
}

bool waitFor(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // timeout of 0.
    while (!done()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

QProcessEnvironment programEnvironment(const QString& user, const QString& sysfsRoot) {
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", user + "/home");
    environment.insert("XDG_CONFIG_HOME", user + "/config");
    environment.insert("XDG_DATA_HOME", user + "/data-home");
    environment.insert("XDG_CACHE_HOME", user + "/cache");
    environment.insert("XDG_RUNTIME_DIR", user + "/run");
    environment.insert("VOLTARO_SYSFS_ROOT", sysfsRoot);
    // An inherited value would point outside the user folder; unset, the XDG default lies below
    // HOME, which is redirected above.
    environment.remove("XDG_STATE_HOME");
    environment.remove("VOLTARO_DATA_ROOT");
    environment.insert("ASAN_OPTIONS", "detect_leaks=0");
    return environment;
}

void stopProcess(QProcess& process, int graceMs, int killWaitMs) {
    if (process.state() == QProcess::NotRunning) {
        return;
    }
    process.terminate();
    // A process may ignore terminate(), so kill() follows with its own bounded wait.
    if (!process.waitForFinished(graceMs)) {
        process.kill();
        process.waitForFinished(killWaitMs);
    }
}

} // namespace voltaro::uitest
