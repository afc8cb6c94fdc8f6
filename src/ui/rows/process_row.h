#pragma once

#include "core/drain_snapshot.h"
#include "sampling/machine_description.h"

#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QBoxLayout;
class QGraphicsDropShadowEffect;
class QScrollArea;
class QVariantAnimation;
class QVBoxLayout;

namespace voltaro {

class ProcessIconResolver;
class ProcessIconView;
class ProcessTerminateButton;
class ShareBar;
class SymbolView;
class TextButton;
class TextLine;

// Everything a process row shows; the owner passes it in whole.
struct ProcessRowModel {
    ProcessDrain process;
    // Source of the icon and the subtitle; `process` when absent.
    std::optional<ProcessDrain> metadataProcess;
    // What sets the row apart from another shown row of the same name; empty when none does.
    std::string distinction;
    double totalWh = 0;
    double maxWh = 1;
    double maxW = 1;
    std::vector<ProcessDrain> subprocesses;
    bool showsSubprocessDisclosure = false;
    bool showKillButton = false;
    bool isTerminating = false;
    bool isHovered = false;
    // Whether the energy counters are read; without them the row's power (and an energy of
    // nothing measured) shows as not measured, never as 0 W, with the reason as its tooltip.
    MachineDescription machine{};
    // The energy of the shown period is counted; while the stored history is still being
    // counted, the row shows none rather than a part of it.
    bool energyCounted = true;

    bool powerMeasured() const { return machine.processPowerMeasured(); }

    friend bool operator==(const ProcessRowModel&, const ProcessRowModel&) = default;
};

// What the row reports back; an absent callback makes the event a no-op.
struct ProcessRowCallbacks {
    // The pointer entered (true) or left (false) the card.
    std::function<void(bool)> onHoverChanged;
    // The terminate button was pressed.
    std::function<void()> onTerminate;
};

// Subprocesses by power, highest first; equal powers keep their order (a NaN counts lowest).
std::vector<ProcessDrain> sortedSubprocesses(const std::vector<ProcessDrain>& subprocesses);
// The largest power among the subprocesses, from 0.
double subprocessMaxW(const std::vector<ProcessDrain>& subprocesses);
// "N processes combined" with the members plus the row's own.
std::string groupCountText(std::size_t subprocessCount);

// The card of one process or application group in the details window's process table: icon,
// name, subtitle, power and energy with their share bars, and on a tap the list of member
// processes. It holds no model state: hover and terminate go back through the callbacks.
class ProcessRow final : public QWidget {
    Q_OBJECT

public:
    static constexpr std::size_t initialSubprocessLimit = 20;
    static constexpr int toggleAnimationMs = 180;

    // `resolver` defaults to the shared icon resolver.
    explicit ProcessRow(ProcessRowModel model, ProcessRowCallbacks callbacks = {},
                        QWidget* parent = nullptr, ProcessIconResolver* resolver = nullptr);
    ~ProcessRow() override;

    // New inputs; the open list and "show all" survive. Inputs equal to the shown ones change
    // nothing; a model handed over (moved in) is kept without a copy.
    void setModel(ProcessRowModel model);
    const ProcessRowModel& model() const { return model_; }
    void setCallbacks(ProcessRowCallbacks callbacks);

    bool isExpanded() const { return isExpanded_; }
    bool showsAllSubprocesses() const { return showAllSubprocesses_; }
    bool isAnimating() const;
    // A tap on the card: opens or closes the member list when there is one to show.
    void tap();
    // The "Show all" / "Show less" button.
    void toggleShowAll();

    // The row's stops of Tab, in order: its × and its "Show all" button, where it has them.
    std::vector<QWidget*> tabStops() const;

    // What is on screen, for the owner's tests and accessibility.
    std::vector<std::string> listedSubprocessIDs() const;
    bool listIsScrollable() const;
    QString nameText() const;
    // What sets the row apart beside its name; empty when it shows none.
    QString distinctionText() const;
    QString powerText() const;
    QString energyText() const;
    // The text of the "Show all" button; empty when there is none.
    QString showAllButtonText() const;
    double powerFraction() const;
    double energyFraction() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void updateShadow();
    bool hasDisclosure() const;
    void applyModel(bool rebuildList, bool repaintCard);
    void rebuildSubprocessSection();
    void animateSection(bool opening);

    ProcessRowModel model_;
    ProcessRowCallbacks callbacks_;
    ProcessIconResolver* resolver_;
    bool isExpanded_ = false;
    bool showAllSubprocesses_ = false;
    bool pressed_ = false;

    ProcessIconView* icon_;
    TextLine* name_;
    TextLine* distinction_;
    SymbolView* chevron_;
    TextLine* power_;
    TextLine* subtitle_;
    TextLine* energy_;
    TextLine* groupCount_;
    ShareBar* powerBar_;
    ShareBar* energyBar_;
    QWidget* section_;
    QVBoxLayout* sectionLayout_;
    QWidget* listHost_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    TextButton* showAllButton_ = nullptr;
    std::vector<std::string> listedIDs_;
    ProcessTerminateButton* terminate_;
    QWidget* terminatePlaceholder_;
    QGraphicsDropShadowEffect* shadow_;
    QVariantAnimation* animation_;
};

} // namespace voltaro
