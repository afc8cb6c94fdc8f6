#pragma once

#include "core/executors.h"
#include "sampling/render_states.h"
#include "ui/components/status_bar_image_renderer.h"

#include <QAbstractButton>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace voltaro {

class ProcessIconResolver;
class ProcessIconView;
class ProcessTerminateButton;
class SymbolView;
class TextLine;

// A rounded card filled with one colour and, optionally, outlined.
class PopoverCard : public QWidget {
    Q_OBJECT

public:
    PopoverCard(QColor fill, std::optional<QColor> outline, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor fill_;
    std::optional<QColor> outline_;
};

// Plain text that wraps onto as many lines as it needs (never rich text).
QLabel* makeWrappingText(const QString& text, const QFont& font, const QColor& colour,
                         QWidget* parent);

// An image scaled to fit a fixed box, aspect ratio kept.
class ImageView final : public QWidget {
    Q_OBJECT

public:
    ImageView(QSize box, QWidget* parent = nullptr);
    void setImage(const QImage& image);
    const QImage& image() const { return image_; }
    QSize sizeHint() const override { return box_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QSize box_;
    QImage image_;
};

// One column of the power breakdown: a symbol, the compact watts and a label.
class PowerBreakdownColumn final : public QWidget {
    Q_OBJECT

public:
    PowerBreakdownColumn(const QString& icon, const QColor& colour, const QString& label,
                         QWidget* parent = nullptr);
    void setWatts(double watts);
    // "—" with the reason as the tooltip, where nothing measures this component.
    void setNotMeasured(const QString& why);
    QString wattsText() const;

private:
    TextLine* watts_;
};

// The battery header card: glyph, level and power state, the time tile, then the total power
// and its split into four components.
class PopoverHeaderCard final : public PopoverCard {
    Q_OBJECT

public:
    explicit PopoverHeaderCard(QWidget* parent = nullptr);
    void setState(const PopoverRenderState& state,
                  const StatusBarImageRenderer::Environment& glyph);

    // What is shown, for tests.
    bool showsBattery() const;
    QString levelText() const;
    QString powerStateText() const;
    QStringList timeTileTexts() const;
    QString totalText() const;
    QString totalLabelText() const;
    QString totalToolTip() const;
    // The line shown in place of the battery figures: detecting, or no battery.
    QString batteryAbsentText() const;
    QStringList breakdownTexts() const;
    // The glyph image, or the fallback symbol's name when there is no image.
    const QImage& glyphImage() const;
    QString fallbackSymbolName() const;

private:
    QWidget* batteryRow_;
    QWidget* detectingRow_;
    TextLine* detectingText_;
    ImageView* glyph_;
    SymbolView* glyphSymbol_;
    TextLine* level_;
    TextLine* powerState_;
    TextLine* timeTitle_;
    TextLine* timePrimary_;
    TextLine* timeSecondary_;
    QWidget* totalColumn_;
    TextLine* total_;
    TextLine* totalUnit_;
    TextLine* totalLabel_;
    std::vector<PowerBreakdownColumn*> columns_;
};

// The orange card asking for background access, or for a restart once the user was sent to
// allow it.
class HelperNoticeCard final : public PopoverCard {
    Q_OBJECT

public:
    HelperNoticeCard(std::function<void()> openHelperSettings,
                     std::function<void()> restartApplication, QWidget* parent = nullptr);
    void setRestartRequired(bool restartRequired);
    // What the machine measures and whether the helper can serve this user here: the texts
    // say what is measured without the helper and what it would add.
    void setMachine(const MachineDescription& machine);
    QString title() const;
    QString explanation() const;
    QPushButton* button() const { return button_; }

private:
    void showTexts();
    void fitButton();

    std::function<void()> openHelperSettings_;
    std::function<void()> restartApplication_;
    bool restartRequired_ = false;
    MachineDescription machine_;
    TextLine* title_;
    QLabel* explanation_;
    QPushButton* button_;
};

// The red card with the last collection error, shown unchanged.
class CollectionErrorCard final : public PopoverCard {
    Q_OBJECT

public:
    explicit CollectionErrorCard(QWidget* parent = nullptr);
    void setMessage(const QString& message);
    // The message as given (the label's own text may carry break opportunities).
    QString message() const;

private:
    QLabel* message_;
    QString text_;
};

// One row of the TOP PROCESSES list.
class TopProcessRow final : public QWidget {
    Q_OBJECT

public:
    struct Callbacks {
        std::function<void(const std::string& id, bool entered)> onHover;
        std::function<void(const PopoverTopProcessState& item)> onTerminate;
    };

    TopProcessRow(const PopoverTopProcessState& item, bool hovered, Callbacks callbacks,
                  ProcessIconResolver* resolver, QWidget* parent = nullptr);
    void setItem(const PopoverTopProcessState& item, bool hovered);
    const PopoverTopProcessState& item() const { return item_; }
    bool isHighlighted() const { return hovered_; }

    QString nameText() const;
    // The line under the name: what sets the row apart from another of its name, then the
    // group's size; empty when it has neither.
    QString subprocessText() const;
    // The part of that line that sets the row apart, as drawn.
    const TextLine* distinctionLine() const { return distinction_; }
    QString powerText() const;
    QString energyText() const;
    // Absent for the folded system-processes row, which keeps an empty slot.
    ProcessTerminateButton* terminateButton() const { return terminate_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void updateTerminateSlot();

    PopoverTopProcessState item_;
    bool hovered_ = false;
    Callbacks callbacks_;
    ProcessIconView* icon_;
    TextLine* name_;
    QWidget* details_;
    TextLine* distinction_;
    TextLine* subprocesses_;
    TextLine* power_;
    TextLine* energy_;
    QWidget* slot_;
    ProcessTerminateButton* terminate_ = nullptr;
};

// The rows of the TOP PROCESSES panel, or five placeholder rows while there are none. A row
// keeps its widget (and its icon's and button's state) while its identity stays in the list.
class TopProcessList final : public QWidget {
    Q_OBJECT

public:
    static constexpr int minimumHeight = 180;
    static constexpr int placeholderCount = 5;

    TopProcessList(TopProcessRow::Callbacks callbacks, ProcessIconResolver* resolver,
                   QWidget* parent = nullptr);
    void setItems(const std::vector<PopoverTopProcessState>& items,
                  const std::optional<std::string>& hoveredID);

    std::vector<TopProcessRow*> rows() const { return rows_; }
    bool showsPlaceholders() const;

private:
    void apply(const std::vector<PopoverTopProcessState>& items,
               const std::optional<std::string>& hoveredID);

    TopProcessRow::Callbacks callbacks_;
    ProcessIconResolver* resolver_;
    QVBoxLayout* layout_;
    QWidget* placeholders_;
    std::vector<TopProcessRow*> rows_;
    // The newest list asked for while an update was running, applied once it is done.
    std::optional<std::pair<std::vector<PopoverTopProcessState>, std::optional<std::string>>>
        pending_;
    bool updating_ = false;
};

} // namespace voltaro
