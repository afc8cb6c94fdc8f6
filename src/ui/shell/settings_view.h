#pragma once

#include "sampling/render_states.h"
#include "ui/components/shell_widgets.h"

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QLabel;

class QScrollArea;

namespace voltaro {

class AppSettingsStore;
class FocusRing;
class SettingsPreviewBox;

// A check box whose label is a short glyph and a title; the whole row takes the click.
class SettingsToggle final : public QAbstractButton {
    Q_OBJECT

public:
    SettingsToggle(const QString& glyph, const QString& title, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString glyph_;
};

// A row of segments of which at most one is selected (none when the value matches no segment).
class SegmentedControl final : public QWidget {
    Q_OBJECT

public:
    explicit SegmentedControl(QStringList labels, QWidget* parent = nullptr);
    void setSelectedIndex(std::optional<int> index);
    std::optional<int> selectedIndex() const { return selected_; }
    int count() const { return static_cast<int>(labels_.size()); }
    // The segment under a point, for clicks and tests.
    std::optional<int> segmentAt(const QPoint& point) const;
    QRect segmentRect(int index) const;
    QSize sizeHint() const override;

Q_SIGNALS:
    // The user chose a segment (also the selected one).
    void segmentChosen(int index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QStringList labels_;
    std::optional<int> selected_;
    std::optional<int> pressed_;
};

// The settings window's content: three switches for what the status item shows, the polling
// interval and a live preview of the status item. It reads and writes only through the store and
// follows the store's changes. 380 × 520 points, dark.
class SettingsView final : public QWidget {
    Q_OBJECT

public:
    struct PollingIntervalOption {
        QString label;
        double value;
    };
    static const std::vector<PollingIntervalOption>& pollingIntervalOptions();

    // `lowPowerModeProbe` reads the machine's low-power state (none: off), at every drawing.
    explicit SettingsView(AppSettingsStore& store, std::function<bool()> lowPowerModeProbe = {},
                          QWidget* parent = nullptr);

    SettingsToggle* percentageToggle() const { return toggles_[0]; }
    SettingsToggle* colorsToggle() const { return toggles_[1]; }
    SettingsToggle* wattsToggle() const { return toggles_[2]; }
    SegmentedControl* intervalPicker() const { return picker_; }
    FocusRing* focusRing() const { return focusRing_; }
    // The preview image, null when the preview is unavailable.
    const QImage& previewImage() const;
    bool showsPreviewUnavailable() const;
    // The tooltip text shown beside the preview.
    QString previewToolTip() const;
    // The shown reason the last change was not saved; empty when none is shown.
    QString saveErrorText() const;

    // The look of the panel the icon sits on (the status item's appearance), read at every
    // drawing: the preview draws the glyph for it, on its colour. None: the window's own look.
    void setPanelAppearance(std::function<QPalette()> panelAppearance);
    // Draws everything again from the store and the panel's look.
    void refresh();

    // The state the preview shows until the machine's own is given: 80 %, not charging,
    // 210 minutes left, 11.3 W discharge.
    static StatusBarRenderState sampleState();
    // What the panel shows for the current settings and `shown`: the glyph as the tray draws it
    // (for the panel's `appearance`) and its tooltip ("11.3W" with watts on).
    static std::optional<QImage> makePreviewStatusImage(const AppSettingsStore& store,
                                                        const QPalette& appearance,
                                                        bool systemLowPowerMode,
                                                        const StatusBarRenderState& shown);
    static QString makePreviewToolTip(const AppSettingsStore& store,
                                      const StatusBarRenderState& shown);
    // The status item's state, read at every drawing: the preview shows this machine as the
    // panel does (a desktop's plug, a total not measured).
    void setShownState(std::function<StatusBarRenderState()> shownState);

protected:
    void showEvent(QShowEvent* event) override;

private:
    AppSettingsStore& store_;
    std::function<bool()> lowPowerModeProbe_;
    std::function<QPalette()> panelAppearance_;
    std::function<StatusBarRenderState()> shownState_;
    SettingsToggle* toggles_[3];
    SegmentedControl* picker_;
    SettingsPreviewBox* previewBox_;
    QLabel* previewUnavailable_;
    QLabel* previewToolTip_;
    QLabel* saveError_;
    FocusRing* focusRing_;
};

// The settings window: one per application, shown on request (from the details window), always
// showing the store's current values.
class SettingsWindow final : public ReleasedWhenHiddenWindow {
    Q_OBJECT

public:
    // `panelAppearance`: see SettingsView::setPanelAppearance.
    explicit SettingsWindow(AppSettingsStore& store, std::function<bool()> lowPowerModeProbe = {},
                            QWidget* parent = nullptr,
                            std::function<QPalette()> panelAppearance = {});
    // Shows the window, or brings it to the front, on the screen of the window that was active
    // then (the details window that asked for it), which gets the keyboard back when this one
    // closes.
    void present();
    // Takes the settings' size where `area` (a screen's room for windows) has it, and no more
    // than the area: there the settings scroll. Centred in the area.
    void fitInto(const QRect& area);
    SettingsView* view() const { return view_; }

protected:
    void hideEvent(QHideEvent* event) override;

private:
    SettingsView* view_;
    QScrollArea* scroll_;
    QPointer<QWidget> returnTo_;
};

} // namespace voltaro
