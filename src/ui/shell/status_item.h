#pragma once

#include "ui/components/status_bar_image_renderer.h"
#include "ui/shell/desktop_color_scheme.h"

#include <QObject>
#include <QRect>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <optional>

class QSystemTrayIcon;

namespace voltaro {

// What the status item shows.
struct StatusItemContent {
    // The whole drawn image: watts, battery, percentage.
    std::optional<StatusBarImageRenderer::Image> image;
    // The battery alone, for hosts that give the item a small square.
    std::optional<StatusBarImageRenderer::Image> compactImage;
    // The figures the compact image leaves out.
    QString toolTip;
};

// The application's permanent presence on the desktop: a tray icon where the desktop has a tray,
// else a small frameless window. A left or right click toggles the popover.
class StatusItem : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual void setContent(const StatusItemContent& content) = 0;
    virtual void show() = 0;
    // Where the item is on screen, when the host says.
    virtual std::optional<QRect> geometry() const = 0;
    // The appearance the image is drawn for.
    virtual QPalette appearance() const = 0;
    virtual bool isTrayIcon() const = 0;

Q_SIGNALS:
    void clicked();
    // The appearance changed: the image must be drawn again.
    void appearanceChanged();
};

// The status item as a system tray icon: the battery glyph centred in a square, the figures in
// the tooltip. The glyph is drawn for the panel: dark on a light desktop, light on a dark one.
class TrayStatusItem final : public StatusItem {
    Q_OBJECT

public:
    // `scheme`: the desktop's colour scheme (none: the portal's, over the desktop's palette).
    explicit TrayStatusItem(QObject* parent = nullptr,
                            std::unique_ptr<DesktopColorScheme> scheme = nullptr);
    ~TrayStatusItem() override;

    void setContent(const StatusItemContent& content) override;
    void show() override;
    std::optional<QRect> geometry() const override;
    QPalette appearance() const override;
    bool isTrayIcon() const override { return true; }

    QSystemTrayIcon& trayIcon() const { return *tray_; }
    // The colour most pixels of the top and bottom rows of `grab` show: a picture of the icon's
    // place in the panel, whose rows above and below the glyph show the panel itself. None for
    // an empty picture.
    static std::optional<QColor> panelColourIn(const QImage& grab);
    // Reads the panel's colour around the icon, where the host says where the icon is and the
    // display server lets us read the screen; returns whether it could.
    bool readPanelColour();
    // The square the image was set in, with a soft edge of the panel's opposite colour so the
    // glyph reads on either; for tests.
    static QImage squareIcon(const StatusBarImageRenderer::Image& image,
                             const QPalette& appearance);
    DesktopColorScheme& colorScheme() const { return *scheme_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void schedulePanelReading(int delayMs);

    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<DesktopColorScheme> scheme_;
    QImage shownImage_;
    QTimer* panelTimer_;
    int panelAttempts_ = 0;
};

// The status item as a small frameless window at the top right of the primary screen, for
// desktops without a tray: the whole image on a dark rounded chip.
class FallbackStatusWindow final : public StatusItem {
    Q_OBJECT

public:
    explicit FallbackStatusWindow(QObject* parent = nullptr);
    ~FallbackStatusWindow() override;

    void setContent(const StatusItemContent& content) override;
    void show() override;
    std::optional<QRect> geometry() const override;
    QPalette appearance() const override;
    bool isTrayIcon() const override { return false; }

    QWidget& window() const;
    const QImage& image() const;

private:
    class Chip;
    std::unique_ptr<Chip> chip_;
};

} // namespace voltaro
