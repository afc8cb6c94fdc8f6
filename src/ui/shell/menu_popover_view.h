#pragma once

#include "core/executors.h"
#include "sampling/render_states.h"
#include "ui/shell/top_process_hover_freeze.h"

#include <QAbstractButton>
#include <QPainterPath>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace voltaro {

class CollectionErrorCard;
class FocusRing;
class HelperNoticeCard;
class PopoverHeaderCard;
class ProcessIconResolver;
class TextLine;
class TopProcessList;

// A full-width row of the popover's action area: a symbol, a title and a chevron, highlighted
// while the pointer is over it.
class PopoverActionRow final : public QAbstractButton {
    Q_OBJECT

public:
    PopoverActionRow(const QString& symbol, const QString& title, QWidget* parent = nullptr);
    bool isHovered() const { return hovered_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QString symbol_;
    bool hovered_ = false;
};

// A small switch. It shows the value it is given and reports a click as a request for the
// other value; it never changes its own value.
class ToggleSwitch final : public QAbstractButton {
    Q_OBJECT

public:
    ToggleSwitch(QColor tint, QWidget* parent = nullptr);
    void setOn(bool on);
    bool isOn() const { return on_; }
    QSize sizeHint() const override { return {30, 18}; }

Q_SIGNALS:
    void toggleRequested(bool on);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor tint_;
    bool on_ = false;
};

// The Low Power Mode bar at the foot of the popover.
class LowPowerModeBar final : public QWidget {
    Q_OBJECT

public:
    explicit LowPowerModeBar(std::function<void(bool)> setLowPowerMode, QWidget* parent = nullptr);
    void setState(bool enabled, bool toggling);
    // Whether the machine has a low-power mode to switch; if not, the switch is off and disabled
    // and the bar says why.
    void setOffered(bool offered);
    // Why the switch is not offered; empty while it is.
    QString unavailableText() const;
    ToggleSwitch* toggle() const { return switch_; }
    bool isHovered() const { return hovered_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    std::function<void(bool)> setLowPowerMode_;
    ToggleSwitch* switch_;
    TextLine* unavailable_;
    bool offered_ = true;
    bool toggling_ = false;
    bool hovered_ = false;
};

// What the Low Power Mode bar says on a machine without platform profiles.
inline constexpr const char* kNoPlatformProfilesText =
    "This machine has no platform power profiles.";

// What the popover asks of the rest of the application.
struct MenuPopoverActions {
    // Absent: no update row.
    std::function<void()> checkForUpdates;
    bool updatesEnabled = false;
    std::function<void()> openHelperSettings;
    std::function<void()> openDetails;
    std::function<void(bool)> setSystemLowPowerMode;
    std::function<void()> restartApplication;
    std::function<void(const ProcessDrain&, const std::vector<ProcessDrain>&)> terminateProcess;
};

// The popover's root view: 340 points wide, at least 500 high, dark, on the backdrop, with the
// content block (battery header, notices, TOP PROCESSES) above the action area (Check Updates,
// More Details, the Low Power Mode bar). It shows the render state it is given and keeps the
// top-process list still while the pointer rests on a row. Main thread only.
class MenuPopoverView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int popoverWidth = 340;
    static constexpr int popoverMinimumHeight = 500;
    static constexpr double cornerRadius = 12;

    MenuPopoverView(MenuPopoverActions actions, MainExecutor& main, QWidget* parent = nullptr,
                    ProcessIconResolver* resolver = nullptr);
    ~MenuPopoverView() override;

    void setRenderState(const PopoverRenderState& state);
    const PopoverRenderState& renderState() const { return state_; }
    // The view model's Low Power Mode state and whether a change is in flight.
    void setLowPowerMode(bool enabled, bool toggling);

    // The pointer entered or left the row `id` (also reached by the rows' own hover events).
    void beginTopProcessHover(const std::string& id);
    void endTopProcessHover(const std::string& id);
    const TopProcessHoverFreeze& hoverFreeze() const { return freeze_; }
    const std::vector<PopoverTopProcessState>& currentTopProcessItems() const;

    PopoverHeaderCard* header() const { return header_; }
    HelperNoticeCard* helperNotice() const { return notice_; }
    FocusRing* focusRing() const { return focusRing_; }
    CollectionErrorCard* collectionError() const { return error_; }
    TopProcessList* topProcesses() const { return list_; }
    PopoverActionRow* updatesRow() const { return updatesRow_; }
    PopoverActionRow* detailsRow() const { return detailsRow_; }
    LowPowerModeBar* lowPowerBar() const { return lowPowerBar_; }

    QSize sizeHint() const override;
    // The view's rounded outline in `widget`'s coordinates (widget inside this view), for
    // children that paint up to the edge.
    QPainterPath outlineIn(const QWidget* widget) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refreshRows();
    // Whether the row the freeze holds under the pointer now stands for other processes.
    bool hoveredRowShowsOtherProcesses() const;
    void holdRowUnderPointer();

    MenuPopoverActions actions_;
    MainExecutor& main_;
    PopoverRenderState state_;
    bool lowPowerEnabled_ = false;
    std::vector<std::string> liveIdentities_;
    bool hasShownState_ = false;
    TopProcessHoverFreeze freeze_;
    QWidget* content_;
    PopoverHeaderCard* header_;
    HelperNoticeCard* notice_;
    FocusRing* focusRing_ = nullptr;
    CollectionErrorCard* error_;
    TopProcessList* list_;
    PopoverActionRow* updatesRow_ = nullptr;
    PopoverActionRow* detailsRow_;
    LowPowerModeBar* lowPowerBar_;
};

} // namespace voltaro
