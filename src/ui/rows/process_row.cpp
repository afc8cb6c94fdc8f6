/*
 * Lays out the card of a process or process group and turns a model into its texts, bars and list
 * of members. The constructor builds the fixed widgets once, and applyModel fills them, both then
 * and after each setModel that brings a difference. The member cards are not updated in place:
 * rebuildSubprocessSection deletes them and makes new ones from the model while the row is open.
 * The row itself keeps just whether it is open and whether it lists all members; a tap changes the
 * first and animates the section's maximum height.
 */
#include "ui/rows/process_row.h"

#include "naming/process_display.h"
#include "naming/process_termination_target_resolver.h"
#include "ui/components/app_typeface.h"
#include "ui/components/card_painting.h"
#include "ui/components/palette.h"
#include "ui/components/power_text.h"
#include "ui/components/share_bar.h"
#include "ui/components/symbol_view.h"
#include "ui/components/text_button.h"
#include "ui/components/text_line.h"
#include "ui/icons/process_icon_view.h"
#include "ui/rows/process_terminate_button.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace voltaro {
namespace {

constexpr int kSubprocessScrollMaxHeight = 400;

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// A NaN compares false with everything, which would break the strict ordering std::stable_sort
// requires. As minus infinity it has a place of its own, below 0 W and any other finite power.
double sortKey(double drainW) {
    return std::isnan(drainW) ? -std::numeric_limits<double>::infinity() : drainW;
}

void paintCard(QWidget& widget, double radius, const QColor& fill, const QColor& stroke,
               double lineWidth) {
    QPainter painter(&widget);
    // The outline is inset by half its width so all of it stays inside the widget.
    CardPainting::draw(painter, QRectF(widget.rect()),
                       CardStyle{radius, fill, stroke, lineWidth, lineWidth / 2});
}

// One member process inside an open row.
class SubprocessCard final : public QWidget {
public:
    // The bar is scaled to maxSubW, the largest power among the members, so cards of one list can
    // be compared with each other but not with the row's own bar. The tooltip carries the
    // process's raw name, while the line above shows the display name, which may be elided.
    SubprocessCard(const ProcessDrain& process, double maxSubW, bool powerMeasured,
                   ProcessIconResolver* resolver, QWidget* parent)
        : QWidget(parent) {
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(6, 6, 6, 6);
        layout->setSpacing(8);
        layout->setAlignment(Qt::AlignTop);
        layout->addWidget(new ProcessIconView(process, 20, this, resolver, 6), 0, Qt::AlignTop);

        auto* column = new QVBoxLayout;
        column->setSpacing(1);
        column->setContentsMargins(0, 0, 0, 0);
        auto* line = new QHBoxLayout;
        line->setSpacing(6);
        line->addWidget(new TextLine(qs(processDisplayName(process)),
                                     systemFont(11, QFont::DemiBold, FontDesign::display),
                                     Palette::textPrimary(), Qt::ElideRight, this),
                        1);
        line->addWidget(new TextLine(powerMeasured ? qs(formatWatts(process.drainW))
                                                   : QString::fromUtf8(kNotMeasuredText),
                                     systemFont(10, QFont::Bold, FontDesign::data),
                                     Palette::textSecondary(), Qt::ElideNone, this));
        column->addLayout(line);
        if (auto subtitle = processSubtitleText(process)) {
            column->addWidget(new TextLine(qs(*subtitle), systemFont(9, QFont::Medium),
                                           Palette::textTertiary(), Qt::ElideMiddle, this));
        }
        auto* bar = new ShareBar(withOpacity(SystemColors::orange(), 0.75), 2, this);
        bar->setFraction(shareFraction(process.drainW, maxSubW));
        column->addSpacing(2);
        column->addWidget(bar);
        layout->addLayout(column, 1);
        setToolTip(plainToolTip(qs(process.name)));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        paintCard(*this, 8, withOpacity(Palette::surfaceElevated(), 0.5),
                  withOpacity(Palette::border(), 0.4), 0.5);
    }
};

} // namespace

std::vector<ProcessDrain> sortedSubprocesses(const std::vector<ProcessDrain>& subprocesses) {
    std::vector<ProcessDrain> sorted = subprocesses;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ProcessDrain& a, const ProcessDrain& b) {
                         return sortKey(a.drainW) > sortKey(b.drainW);
                     });
    return sorted;
}

// A NaN fails the comparison and is passed over, so 0.5, NaN and 2 give 2. An empty list gives 0,
// which callers must not divide by.
double subprocessMaxW(const std::vector<ProcessDrain>& subprocesses) {
    double maximum = 0;
    for (const auto& process : subprocesses) {
        if (process.drainW > maximum) {
            maximum = process.drainW;
        }
    }
    return maximum;
}

// The row's own process is not in the list, hence the extra one: 3 subprocesses read "4 processes
// combined".
std::string groupCountText(std::size_t subprocessCount) {
    return std::to_string(subprocessCount + 1) + " processes combined";
}

// Creates the widgets with empty texts and leaves the content to applyModel at the end. That call
// touches nearly all of the member pointers, so a new widget has to be created before it.
ProcessRow::ProcessRow(ProcessRowModel model, ProcessRowCallbacks callbacks, QWidget* parent,
                       ProcessIconResolver* resolver)
    : QWidget(parent), model_(std::move(model)), callbacks_(std::move(callbacks)),
      resolver_(resolver) {
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    const ProcessDrain& metadata =
        model_.metadataProcess ? *model_.metadataProcess : model_.process;

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(12);
    icon_ = new ProcessIconView(metadata, 32, this, resolver_, 7);
    layout->addWidget(icon_, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout;
    column->setSpacing(1);
    column->setContentsMargins(0, 0, 0, 0);

    auto* nameLine = new QHBoxLayout;
    nameLine->setSpacing(6);
    name_ = new TextLine({}, systemFont(13, QFont::Bold, FontDesign::display),
                         Palette::textPrimary(), Qt::ElideRight, this);
    nameLine->addWidget(name_, 0, Qt::AlignVCenter);
    distinction_ = new TextLine({}, systemFont(11, QFont::Medium), Palette::textSecondary(),
                                Qt::ElideMiddle, this);
    nameLine->addWidget(distinction_, 0, Qt::AlignVCenter);
    chevron_ = new SymbolView(QStringLiteral("chevron.right"), 9, Palette::textSecondary(), this);
    nameLine->addWidget(chevron_, 0, Qt::AlignVCenter);
    nameLine->addStretch(1);
    power_ = new TextLine({}, systemFont(11, QFont::Bold, FontDesign::data), Palette::textPrimary(),
                          Qt::ElideNone, this);
    nameLine->addWidget(power_, 0, Qt::AlignVCenter);
    column->addLayout(nameLine);

    auto* subtitleLine = new QHBoxLayout;
    subtitleLine->setSpacing(4);
    subtitle_ = new TextLine({}, systemFont(10, QFont::Medium), Palette::textTertiary(),
                             Qt::ElideMiddle, this);
    subtitleLine->addWidget(subtitle_, 0, Qt::AlignVCenter);
    subtitleLine->addStretch(1);
    energy_ = new TextLine({}, systemFont(10, QFont::Bold, FontDesign::data),
                           Palette::textSecondary(), Qt::ElideNone, this);
    subtitleLine->addWidget(energy_, 0, Qt::AlignVCenter);
    column->addLayout(subtitleLine);

    groupCount_ = new TextLine({}, systemFont(9, QFont::Medium, FontDesign::display),
                               Palette::textTertiary(), Qt::ElideRight, this);
    column->addWidget(groupCount_);

    column->addSpacing(4);
    auto* bars = new QVBoxLayout;
    bars->setSpacing(3);
    powerBar_ = new ShareBar(withOpacity(SystemColors::orange(), 0.95), 3, this);
    energyBar_ = new ShareBar(withOpacity(SystemColors::green(), 0.8), 3, this);
    bars->addWidget(powerBar_);
    bars->addWidget(energyBar_);
    column->addLayout(bars);

    section_ = new QWidget(this);
    sectionLayout_ = new QVBoxLayout(section_);
    sectionLayout_->setContentsMargins(0, 8, 0, 0);
    sectionLayout_->setSpacing(4);
    column->addWidget(section_);
    layout->addLayout(column, 1);

    // The button's lambda looks up callbacks_ at the press rather than capturing a copy, so
    // callbacks replaced later through setCallbacks take effect without touching the button.
    terminate_ = new ProcessTerminateButton(
        {}, model_.isTerminating,
        [this] {
            if (callbacks_.onTerminate) {
                callbacks_.onTerminate();
            }
        },
        this);
    // Takes the button's place at the same size when the model hides it, so the text column keeps
    // its width. applyModel shows exactly one of the two.
    terminatePlaceholder_ = new QWidget(this);
    terminatePlaceholder_->setFixedSize(ProcessTerminateButton::side, ProcessTerminateButton::side);
    layout->addWidget(terminate_, 0, Qt::AlignTop);
    layout->addWidget(terminatePlaceholder_, 0, Qt::AlignTop);

    shadow_ = new QGraphicsDropShadowEffect(this);
    shadow_->setBlurRadius(16);
    shadow_->setOffset(0, 3);
    shadow_->setColor(QColor(0, 0, 0, qRound(0.18 * 255)));
    shadow_->setEnabled(false);
    setGraphicsEffect(shadow_);

    animation_ = new QVariantAnimation(this);
    animation_->setDuration(toggleAnimationMs);
    animation_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(animation_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { section_->setMaximumHeight(value.toInt()); });
    // Once open, the height limit is lifted so the section can grow with its content, for example
    // after "Show all". Once closed, the section is hidden, so its top margin and the cards take
    // no room. The state is read at the end of the animation, not at its start, because the model
    // may have lost its subprocesses meanwhile.
    connect(animation_, &QVariantAnimation::finished, this, [this] {
        if (isExpanded_ && hasDisclosure()) {
            section_->setMaximumHeight(QWIDGETSIZE_MAX);
        } else {
            section_->hide();
        }
    });

    applyModel(true, true);
}

ProcessRow::~ProcessRow() = default;

void ProcessRow::setModel(ProcessRowModel model) {
    // Most rows of a refresh show what they showed: a still process keeps its figures.
    if (model == model_) {
        return;
    }
    // Both comparisons need the old model and must come before the move below. A changed power of
    // one member already counts as a changed list, since the processes are compared whole.
    const bool listChanged = model.subprocesses != model_.subprocesses ||
                             model.showsSubprocessDisclosure != model_.showsSubprocessDisclosure;
    // The card itself shows only the hover; the figures are children that repaint themselves
    // when they change.
    const bool hoverChanged = model.isHovered != model_.isHovered;
    model_ = std::move(model);
    applyModel(listChanged, hoverChanged);
}

void ProcessRow::updateShadow() {
    // The effect only draws for a row on screen (rendering a hidden row through it gives
    // nothing), so it follows visibility as well as hover.
    shadow_->setEnabled(model_.isHovered && isVisible());
}

void ProcessRow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    updateShadow();
}

void ProcessRow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    updateShadow();
}

void ProcessRow::setCallbacks(ProcessRowCallbacks callbacks) {
    callbacks_ = std::move(callbacks);
}

// The model's flag alone is not enough: with no subprocesses there is no chevron, and a tap does
// nothing.
bool ProcessRow::hasDisclosure() const {
    return model_.showsSubprocessDisclosure && !model_.subprocesses.empty();
}

bool ProcessRow::isAnimating() const {
    return animation_->state() == QAbstractAnimation::Running;
}

double ProcessRow::powerFraction() const {
    return shareFraction(model_.process.drainW, model_.maxW);
}

double ProcessRow::energyFraction() const {
    return energyShareFraction(model_.totalWh, model_.maxWh);
}

// Pushes the whole model into the widgets. `rebuildList` makes the member cards anew and
// `repaintCard` repaints the card's background; both are costs the caller avoids when those inputs
// did not change.
void ProcessRow::applyModel(bool rebuildList, bool repaintCard) {
    const ProcessDrain& metadata =
        model_.metadataProcess ? *model_.metadataProcess : model_.process;
    // Icon and subtitle come from the metadata process, whereas the name, power and tooltip come
    // from the row's own process.
    icon_->setProcess(metadata);
    const QString displayName = qs(processDisplayName(model_.process));
    name_->setText(displayName);
    distinction_->setText(qs(model_.distinction));
    distinction_->setVisible(!model_.distinction.empty());
    // With power unmeasured, a total of 0 Wh means nothing was read and shows as not measured, but
    // 0.4 Wh is still shown. With power measured, 0 Wh is a real figure. While the energy is not
    // counted yet, neither matters, and the tooltip below stays empty because the machine is not
    // the reason.
    const bool energyMeasured =
        model_.energyCounted && (model_.powerMeasured() || model_.totalWh > 0.0);
    const QString notMeasured = QString::fromUtf8(kNotMeasuredText);
    const QString why = qs(processNotMeasuredToolTip(model_.machine));
    power_->setText(model_.powerMeasured() ? qs(formatWatts(model_.process.drainW)) : notMeasured);
    setToolTipIfChanged(power_, model_.powerMeasured() ? QString() : why);
    const auto subtitle = processSubtitleText(metadata);
    subtitle_->setText(subtitle ? qs(*subtitle) : QString());
    subtitle_->setVisible(subtitle.has_value());
    energy_->setText(energyMeasured ? qs(formatWh(model_.totalWh)) : notMeasured);
    setToolTipIfChanged(energy_, energyMeasured || !model_.energyCounted ? QString() : why);
    groupCount_->setText(qs(groupCountText(model_.subprocesses.size())));
    groupCount_->setVisible(!model_.subprocesses.empty());
    chevron_->setVisible(hasDisclosure());
    chevron_->setName(isExpanded_ ? QStringLiteral("chevron.down")
                                  : QStringLiteral("chevron.right"));
    powerBar_->setFraction(powerFraction());
    energyBar_->setFraction(energyFraction());
    terminate_->setProcessName(displayName);
    // The identity covers the row's process and its subprocesses together, the same set that the
    // process count below adds up.
    terminate_->setIdentity(ProcessTerminationTargetResolver::shownProcessesIdentity(
        model_.process, model_.subprocesses));
    terminate_->setDistinction(qs(model_.distinction));
    terminate_->setProcessCount(static_cast<int>(model_.subprocesses.size()) + 1);
    terminate_->setBusy(model_.isTerminating);
    terminate_->setVisible(model_.showKillButton);
    terminatePlaceholder_->setVisible(!model_.showKillButton);
    updateShadow();
    setToolTipIfChanged(this, plainToolTip(qs(model_.process.name)));
    if (rebuildList) {
        rebuildSubprocessSection();
    }
    const bool open = isExpanded_ && hasDisclosure();
    // A running animation owns the section's height and visibility; setting them here would make
    // the list jump open. Its finished handler settles both from the same condition.
    if (!isAnimating()) {
        section_->setVisible(open);
        section_->setMaximumHeight(QWIDGETSIZE_MAX);
    }
    if (repaintCard) {
        update();
    }
}

// Empties the section and, if the row is open, fills it again. A closed row builds no cards, so
// refreshes of closed rows stay cheap.
void ProcessRow::rebuildSubprocessSection() {
    // Cards are rebuilt from the inputs; each is keyed by its process's identity.
    while (QLayoutItem* item = sectionLayout_->takeAt(0)) {
        // takeAt gives up the layout item but does not delete the widget, so both are deleted
        // here. The list host goes with its scroll area when it has one, which is why the pointers
        // below are cleared together.
        delete item->widget();
        delete item;
    }
    listHost_ = nullptr;
    scroll_ = nullptr;
    showAllButton_ = nullptr;
    listedIDs_.clear();
    if (!hasDisclosure() || !isExpanded_) {
        return;
    }
    const std::size_t count = model_.subprocesses.size();
    // The floor keeps the bars' scale above zero when no member has a positive power.
    const double maxSubW = std::max(subprocessMaxW(model_.subprocesses), 0.001);
    std::vector<ProcessDrain> listed = sortedSubprocesses(model_.subprocesses);
    // Cutting after the sort keeps the highest powers: of 25 members the top 20 are listed. With
    // exactly 20 nothing is cut, and no button is added further down.
    if (!showAllSubprocesses_ && count > initialSubprocessLimit) {
        listed.resize(initialSubprocessLimit);
    }
    // Has no parent yet; either the scroll area or the section takes ownership of it below.
    listHost_ = new QWidget;
    auto* list = new QVBoxLayout(listHost_);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(6);
    for (const auto& process : listed) {
        list->addWidget(
            new SubprocessCard(process, maxSubW, model_.powerMeasured(), resolver_, listHost_));
        listedIDs_.push_back(process.id());
    }
    if (showAllSubprocesses_ && count > initialSubprocessLimit) {
        scroll_ = new QScrollArea(section_);
        scroll_->setFrameShape(QFrame::NoFrame);
        scroll_->setWidgetResizable(true);
        scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        scroll_->viewport()->setAutoFillBackground(false);
        listHost_->setAutoFillBackground(false);
        scroll_->setWidget(listHost_);
        scroll_->setMaximumHeight(kSubprocessScrollMaxHeight);
        // A list 250 high gets a minimum of 250 and needs no scrolling; one of 1200 is held at 400
        // by the equal minimum and maximum, and scrolls.
        scroll_->setMinimumHeight(
            std::min(kSubprocessScrollMaxHeight, listHost_->sizeHint().height()));
        sectionLayout_->addWidget(scroll_);
    } else {
        listHost_->setParent(section_);
        sectionLayout_->addWidget(listHost_);
    }
    if (count > initialSubprocessLimit) {
        const QString label = showAllSubprocesses_
                                  ? QStringLiteral("Show less")
                                  : QStringLiteral("Show all %1 processes").arg(count);
        showAllButton_ = new TextButton(label, systemFont(10, QFont::Medium, FontDesign::display),
                                        SystemColors::accent(), section_);
        connect(showAllButton_, &QAbstractButton::clicked, this, [this] { toggleShowAll(); });
        sectionLayout_->addWidget(showAllButton_, 0, Qt::AlignLeft);
        // Made anew, it would come last of the window's stops; it follows its row's ×.
        QWidget::setTabOrder(terminate_, showAllButton_);
    }
}

// A rebuild deletes and remakes the "Show all" button, so a list obtained earlier may hold a
// dangling pointer; ask again after the list has changed.
std::vector<QWidget*> ProcessRow::tabStops() const {
    std::vector<QWidget*> stops{terminate_};
    if (showAllButton_ != nullptr) {
        stops.push_back(showAllButton_);
    }
    return stops;
}

// Opening builds the cards first, because animateSection takes its target height from them.
// Closing leaves them in place so that they stay visible while the section shrinks.
void ProcessRow::tap() {
    if (!hasDisclosure()) {
        return;
    }
    isExpanded_ = !isExpanded_;
    if (!isExpanded_) {
        // The next opening starts from the short list again.
        showAllSubprocesses_ = false;
    }
    chevron_->setName(isExpanded_ ? QStringLiteral("chevron.down")
                                  : QStringLiteral("chevron.right"));
    if (isExpanded_) {
        rebuildSubprocessSection();
    }
    animateSection(isExpanded_);
}

// Swaps the list without animation; updateGeometry tells the parent layout that the row's height
// has changed.
void ProcessRow::toggleShowAll() {
    showAllSubprocesses_ = !showAllSubprocesses_;
    rebuildSubprocessSection();
    updateGeometry();
}

// Starts from the height on screen, so a tap in mid-animation turns back from there: a section
// opened to 90 of 200 closes from 90 to 0.
void ProcessRow::animateSection(bool opening) {
    animation_->stop();
    const int from = section_->isVisible() ? section_->height() : 0;
    // Limited before it is made visible, otherwise the section could appear at full height before
    // the first step.
    section_->setMaximumHeight(from);
    section_->setVisible(true);
    const int to = opening ? section_->sizeHint().height() : 0;
    animation_->setStartValue(from);
    animation_->setEndValue(to);
    animation_->start();
}

std::vector<std::string> ProcessRow::listedSubprocessIDs() const {
    return listedIDs_;
}

// The scroll area exists just while all members are listed and they exceed the initial limit, even
// if their cards would fit without scrolling.
bool ProcessRow::listIsScrollable() const {
    return scroll_ != nullptr;
}

QString ProcessRow::nameText() const {
    return name_->text();
}

QString ProcessRow::distinctionText() const {
    return distinction_->text();
}

QString ProcessRow::powerText() const {
    return power_->text();
}

QString ProcessRow::energyText() const {
    return energy_->text();
}

QString ProcessRow::showAllButtonText() const {
    return showAllButton_ != nullptr ? showAllButton_->text() : QString();
}

// Hover changes the outline alone: a translucent white line of width 1 in place of the border
// colour at 0.5. The fill stays the same.
void ProcessRow::paintEvent(QPaintEvent*) {
    if (model_.isHovered) {
        paintCard(*this, 12, Palette::surfaceElevated(), QColor(255, 255, 255, qRound(0.22 * 255)),
                  1);
    } else {
        paintCard(*this, 12, Palette::surfaceElevated(), Palette::border(), 0.5);
    }
}

// Reports the pointer without changing the row. The highlight and shadow follow when the owner
// passes a model with isHovered set.
void ProcessRow::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    if (callbacks_.onHoverChanged) {
        callbacks_.onHoverChanged(true);
    }
}

void ProcessRow::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    if (callbacks_.onHoverChanged) {
        callbacks_.onHoverChanged(false);
    }
}

// Accepting the press keeps it from going on to the parent widget and makes this row receive the
// release. A press of another button clears the mark, so it cannot lead to a tap.
void ProcessRow::mousePressEvent(QMouseEvent* event) {
    pressed_ = event->button() == Qt::LeftButton;
    event->accept();
}

// A tap needs the left button pressed and released on the card; dragging off before the release
// cancels it. The mark is cleared whichever button is released, before tap runs.
void ProcessRow::mouseReleaseEvent(QMouseEvent* event) {
    const bool tapped = pressed_ && event->button() == Qt::LeftButton &&
                        rect().contains(event->position().toPoint());
    pressed_ = false;
    event->accept();
    if (tapped) {
        tap();
    }
}

} // namespace voltaro
