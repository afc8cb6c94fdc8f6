/*
 * Draws the status popover and keeps its process list steady while the pointer rests on a row.
 * Each new state enters through setRenderState, which updates the cards, compares the process
 * identities with the previous ones, lets the freeze decide whether the held list still stands,
 * and then refills the rows. Hover events from the rows start and end the hold, and the freeze is
 * given refreshRows as its callback. Clicks go out through the supplied actions; the Low Power
 * Mode switch changes its look when the new mode is reported back, not on the click.
 */
#include "ui/shell/menu_popover_view.h"

#include "naming/process_termination_target_resolver.h"
#include "ui/components/focus_ring.h"
#include "ui/components/helper_notice_texts.h"
#include "ui/components/return_key_activation.h"

#include "ui/components/app_background.h"
#include "ui/components/app_typeface.h"
#include "ui/components/named_colors.h"
#include "ui/components/palette.h"
#include "ui/components/shell_widgets.h"
#include "ui/components/system_symbol.h"
#include "ui/components/text_line.h"
#include "ui/components/tracker_panel.h"
#include "ui/rows/process_terminate_button.h"
#include "ui/shell/popover_content.h"

#include <QCursor>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QToolTip>
#include <QVBoxLayout>

namespace voltaro {
namespace {

// Clips `painter` (on `widget`) to the popover's rounded outline, when the widget sits in one.
void clipToPopover(QPainter& painter, const QWidget* widget) {
    // The search starts at the parent and may climb several levels, since a row need not be a
    // direct child of the popover. With no popover above it the widget paints unclipped.
    for (const QWidget* w = widget->parentWidget(); w != nullptr; w = w->parentWidget()) {
        if (const auto* popover = qobject_cast<const MenuPopoverView*>(w)) {
            painter.setClipPath(popover->outlineIn(widget));
            return;
        }
    }
}

constexpr int rowPaddingH = 26;

} // namespace

// Action row -------------------------------------------------------------------------------

PopoverActionRow::PopoverActionRow(const QString& symbol, const QString& title, QWidget* parent)
    : QAbstractButton(parent), symbol_(symbol) {
    setText(title);
    // Reached with Tab (and pressed with Space or Return): without it a keyboard user could
    // not open the details or check for updates from the popover.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFont(systemFont(14, QFont::Bold, FontDesign::display));
}

// The height is 8 above and 8 below a text line counted as at least 17, so a small font still
// gives a row of 33 and leaves room for the 16-pixel symbol.
QSize PopoverActionRow::sizeHint() const {
    const QFontMetrics metrics(font());
    return {rowPaddingH * 2 + 14 + 6 + metrics.horizontalAdvance(text()) + 6 + 10,
            8 + std::max(metrics.height(), 17) + 8};
}

void PopoverActionRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    clipToPopover(painter, this);
    if (hovered_) {
        // Fills the full width, padding included; the clip set above keeps the highlight inside
        // the popover's rounded corners.
        painter.fillRect(rect(), NamedColors::stone800());
    }
    const QRectF content = QRectF(rect()).adjusted(rowPaddingH, 8, -rowPaddingH, -8);
    const double midY = content.center().y();
    SystemSymbol::paint(painter, symbol_, QRectF(content.left(), midY - 8, 16, 16),
                        Palette::textPrimary());
    const QRectF chevron(content.right() - 10, midY - 5, 10, 10);
    SystemSymbol::paint(painter, QStringLiteral("chevron.right"), chevron, Palette::textTertiary());
    // The title gets what the symbol and the chevron leave, with a gap of 6 on either side. In a
    // row 300 wide the content runs from 26 to 274, the chevron starts at 264, and the title
    // starts at 48 with a width of 264 - 6 - 48 = 210. Longer text is elided to that width.
    const QRectF title(content.left() + 16 + 6, content.top(),
                       chevron.left() - 6 - (content.left() + 22), content.height());
    painter.setFont(font());
    painter.setPen(Palette::textPrimary());
    const QString shown = QFontMetricsF(font()).elidedText(text(), Qt::ElideRight, title.width());
    painter.drawText(title, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}

void PopoverActionRow::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    hovered_ = true;
    update();
}

void PopoverActionRow::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    hovered_ = false;
    update();
}

// Switch -----------------------------------------------------------------------------------

ToggleSwitch::ToggleSwitch(QColor tint, QWidget* parent)
    : QAbstractButton(parent), tint_(std::move(tint)) {
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(sizeHint());
    // A click asks for the opposite state and leaves on_ alone. The owner answers with setOn once
    // the state has really changed, so a refused or failed request never shows as done.
    connect(this, &QAbstractButton::clicked, this, [this] { Q_EMIT toggleRequested(!on_); });
}

// Emits nothing, so a state reported from outside does not come back as a new request.
void ToggleSwitch::setOn(bool on) {
    if (on != on_) {
        on_ = on;
        update();
    }
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset keeps the antialiased edge inside the widget.
    const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const double radius = track.height() / 2;
    QColor fill = on_ ? tint_ : QColor(255, 255, 255, 46);
    QColor knob(Qt::white);
    if (!isEnabled()) {
        fill = withOpacity(fill, 0.5);
        knob = withOpacity(knob, 0.6);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(track, radius, radius);
    // The knob keeps a margin of 1.5 to the track on its three near sides. A switch 20 high has a
    // track of 19 and a knob of 16, drawn 1.5 from the right end when on and 1.5 from the left end
    // when off.
    const double knobSide = track.height() - 3;
    const double x = on_ ? track.right() - 1.5 - knobSide : track.left() + 1.5;
    painter.setBrush(knob);
    painter.drawEllipse(QRectF(x, track.top() + 1.5, knobSide, knobSide));
}

// Low Power Mode bar -----------------------------------------------------------------------

LowPowerModeBar::LowPowerModeBar(std::function<void(bool)> setLowPowerMode, QWidget* parent)
    : QWidget(parent), setLowPowerMode_(std::move(setLowPowerMode)) {
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMaximumHeight(48);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(rowPaddingH, 12, rowPaddingH, 12);
    layout->setSpacing(8);
    auto* words = new QWidget(this);
    auto* wordsLayout = new QVBoxLayout(words);
    wordsLayout->setContentsMargins(0, 0, 0, 0);
    wordsLayout->setSpacing(2);
    wordsLayout->addWidget(new TextLine(QStringLiteral("Low Power Mode"),
                                        systemFont(10, QFont::Bold, FontDesign::display),
                                        Palette::textSecondary(), Qt::ElideRight, words));
    unavailable_ = new TextLine(QString::fromUtf8(kNoPlatformProfilesText),
                                systemFont(9, QFont::Medium, FontDesign::display),
                                Palette::textTertiary(), Qt::ElideRight, words);
    unavailable_->setVisible(false);
    wordsLayout->addWidget(unavailable_);
    layout->addWidget(words, 1, Qt::AlignVCenter);
    switch_ = new ToggleSwitch(QColor(255, 214, 10), this);
    layout->addWidget(switch_, 0, Qt::AlignVCenter);
    // The request is only passed on here; the switch moves when setState brings the new mode.
    connect(switch_, &ToggleSwitch::toggleRequested, this, [this](bool on) {
        if (setLowPowerMode_) {
            setLowPowerMode_(on);
        }
    });
}

// Both inputs are combined with offered_: without platform profiles the switch reads off and takes
// no press, whatever the mode. The toggling flag is kept so that setOffered can work out the
// enabled state again without a new call here.
void LowPowerModeBar::setState(bool enabled, bool toggling) {
    toggling_ = toggling;
    switch_->setOn(enabled && offered_);
    switch_->setEnabled(!toggling_ && offered_);
}

void LowPowerModeBar::setOffered(bool offered) {
    if (offered == offered_) {
        return;
    }
    offered_ = offered;
    unavailable_->setVisible(!offered_);
    // Without profiles the bar has two lines of text.
    layout()->setContentsMargins(rowPaddingH, offered_ ? 12 : 7, rowPaddingH, offered_ ? 12 : 7);
    setToolTip(offered_ ? QString() : QString::fromUtf8(kNoPlatformProfilesText));
    // This can turn the switch off but never on; when profiles are offered again, it is setState
    // that brings back an enabled mode.
    switch_->setOn(switch_->isOn() && offered_);
    switch_->setEnabled(!toggling_ && offered_);
}

QString LowPowerModeBar::unavailableText() const {
    // isHidden tells whether the line itself was hidden. isVisible would also be false while the
    // whole popover is closed, and the text would then seem to be missing.
    return unavailable_->isHidden() ? QString() : unavailable_->text();
}

void LowPowerModeBar::paintEvent(QPaintEvent*) {
    if (!hovered_) {
        return;
    }
    QPainter painter(this);
    clipToPopover(painter, this);
    painter.fillRect(rect(), NamedColors::stone800());
}

void LowPowerModeBar::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    hovered_ = true;
    update();
}

void LowPowerModeBar::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    hovered_ = false;
    update();
}

// Popover ----------------------------------------------------------------------------------

MenuPopoverView::MenuPopoverView(MenuPopoverActions actions, MainExecutor& main, QWidget* parent,
                                 ProcessIconResolver* resolver)
    : QWidget(parent), actions_(std::move(actions)), main_(main),
      state_(PopoverRenderState::empty()), freeze_(main, [this] { refreshRows(); }) {
    setFixedWidth(popoverWidth);
    setMinimumHeight(popoverMinimumHeight);
    // Leaves the corners outside the rounded outline transparent; paintEvent fills just the
    // inside.
    setAttribute(Qt::WA_TranslucentBackground);
    setPalette(darkApplicationPalette(palette()));
    setAutoFillBackground(false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    content_ = new QWidget(this);
    auto* content = content_;
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(16, 16, 16, 12);
    contentLayout->setSpacing(12);
    header_ = new PopoverHeaderCard(content);
    contentLayout->addWidget(header_);
    notice_ =
        new HelperNoticeCard(actions_.openHelperSettings, actions_.restartApplication, content);
    notice_->hide();
    contentLayout->addWidget(notice_);
    error_ = new CollectionErrorCard(content);
    error_->hide();
    contentLayout->addWidget(error_);

    TopProcessRow::Callbacks callbacks;
    callbacks.onHover = [this](const std::string& id, bool entered) {
        if (entered) {
            beginTopProcessHover(id);
        } else {
            endTopProcessHover(id);
        }
    };
    // The closure takes copies of the action and the item and does not capture this, so it still
    // has what it needs if the rows are refilled, or the popover is destroyed, before the executor
    // runs it.
    callbacks.onTerminate = [this](const PopoverTopProcessState& item) {
        // Runs after the click's own handling; the button never waits for it.
        main_.post([terminate = actions_.terminateProcess, item] {
            if (terminate) {
                terminate(item.process, item.subprocesses);
            }
        });
    };
    list_ = new TopProcessList(callbacks, resolver);
    // The rows report their own hovers; the filter lets eventFilter see the pointer leave the list
    // as a whole.
    list_->installEventFilter(this);
    auto* panel = new TrackerPanel(QStringLiteral("TOP PROCESSES"), std::nullopt, std::nullopt,
                                   list_, content);
    contentLayout->addWidget(panel);
    layout->addWidget(content);

    // The row and its divider exist only when updates are enabled and there is something to call,
    // which is why refreshRows tests updatesRow_ before using it.
    if (actions_.updatesEnabled && actions_.checkForUpdates) {
        layout->addWidget(new HorizontalDivider(this));
        updatesRow_ = new PopoverActionRow(QStringLiteral("square.and.arrow.down"),
                                           QStringLiteral("Check Updates"), this);
        connect(updatesRow_, &QAbstractButton::clicked, this, [this] {
            if (actions_.checkForUpdates) {
                actions_.checkForUpdates();
            }
        });
        layout->addWidget(updatesRow_);
    }
    layout->addWidget(new HorizontalDivider(this));
    detailsRow_ = new PopoverActionRow(QStringLiteral("arrow.up.right.square"),
                                       QStringLiteral("More Details"), this);
    connect(detailsRow_, &QAbstractButton::clicked, this, [this] {
        if (actions_.openDetails) {
            actions_.openDetails();
        }
    });
    layout->addWidget(detailsRow_);
    layout->addWidget(new HorizontalDivider(this));
    lowPowerBar_ = new LowPowerModeBar(actions_.setSystemLowPowerMode, this);
    layout->addWidget(lowPowerBar_);
    // With little content the popover keeps its minimum height, the space below the bar.
    layout->addStretch(1);
    focusRing_ = new FocusRing(this);
    new ReturnKeyActivation(this);

    // Must stay last: it touches the cards, the list, the action rows and the bar, all of which
    // have to exist by now.
    setRenderState(state_);
}

MenuPopoverView::~MenuPopoverView() = default;

QSize MenuPopoverView::sizeHint() const {
    // Wrapped texts (the notices) are taller at the popover's width than their own hints say;
    // measured at that width, every row of the list has its room.
    const QLayout* stack = layout();
    const int height = stack->hasHeightForWidth() ? stack->totalHeightForWidth(popoverWidth)
                                                  : stack->sizeHint().height();
    return {popoverWidth, std::max(popoverMinimumHeight, height)};
}

// Gives the popover's outline in the widget's own coordinates, which is what a painter on that
// widget needs. For a widget at (0, 300) inside the popover the path is moved up by 300, so that a
// row in the middle meets just the straight sides.
QPainterPath MenuPopoverView::outlineIn(const QWidget* widget) const {
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    return path.translated(-QPointF(widget->mapTo(this, QPoint(0, 0))));
}

void MenuPopoverView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setClipPath(outlineIn(this));
    AppBackground::paint(painter, QRectF(rect()));
}

// The order of the steps matters: differences are taken against the old state, the freeze is
// settled before the rows are refilled, and the row under the pointer is looked for once the new
// rows are in place. The constructor and setLowPowerMode pass state_ itself to redraw;
// noticesChanged is then false and the assignment changes nothing.
void MenuPopoverView::setRenderState(const PopoverRenderState& state) {
    // What the notice and the error card show: their heights follow it.
    const bool noticesChanged =
        state.helperRequiresApproval != state_.helperRequiresApproval ||
        state.helperRestartRequired != state_.helperRestartRequired ||
        state.machine != state_.machine ||
        state.batteryRuntimeInfo.has_value() != state_.batteryRuntimeInfo.has_value() ||
        state.collectionErrorMessage != state_.collectionErrorMessage;
    state_ = state;
    StatusBarImageRenderer::Environment glyph;
    glyph.systemLowPowerMode = lowPowerEnabled_;
    // Renders at twice the size or more: a screen ratio of 1 still gives 2, a ratio of 3 gives 3.
    glyph.pixelRatio = std::max(2.0, devicePixelRatioF());
    header_->setState(state_, glyph);
    notice_->setVisible(helperNoticeShown(state_.helperRequiresApproval, state_.machine));
    notice_->setMachine(state_.machine);
    lowPowerBar_->setOffered(state_.machine.platformProfile);
    notice_->setRestartRequired(state_.helperRestartRequired);
    error_->setVisible(state_.collectionErrorMessage.has_value());
    error_->setMessage(QString::fromStdString(state_.collectionErrorMessage.value_or("")));

    std::vector<std::string> identities;
    identities.reserve(state_.topProcesses.size());
    for (const auto& item : state_.topProcesses) {
        identities.push_back(item.id());
    }
    bool released = false;
    // The comparison includes the order, so two processes that swap places count as a change even
    // though the same ones are listed.
    if (identities != liveIdentities_) {
        liveIdentities_ = identities;
        // The first call has no earlier list that could be held, so it just records the
        // identities.
        if (hasShownState_) {
            const bool wasFrozen = freeze_.isFrozen();
            freeze_.liveIdentitiesChanged(liveIdentities_);
            // True only if this very call ended the hold; a list that was not frozen before has no
            // tooltip to take down on this account.
            released = wasFrozen && !freeze_.isFrozen();
        }
    }
    if (hoveredRowShowsOtherProcesses()) {
        // The held row would show processes that are gone (a pid taken again, a member that
        // came or went): the user would aim at what no longer runs.
        freeze_.release();
        released = true;
    }
    hasShownState_ = true;
    refreshRows();
    if (released) {
        // The tooltip on screen named the row that has gone.
        QToolTip::hideText();
    }
    // Comes after refreshRows, since the row now under the pointer depends on the new order.
    holdRowUnderPointer();
    if (noticesChanged) {
        // The cards' new heights reach this view's size hint only once their own layouts have
        // run, a turn of the event loop later, level by level (a wrapped text sits in a column
        // inside the card); whoever sizes the popover now needs them now.
        for (QWidget* card : {static_cast<QWidget*>(notice_), static_cast<QWidget*>(error_)}) {
            for (QWidget* inner : card->findChildren<QWidget*>()) {
                inner->updateGeometry();
            }
            card->updateGeometry();
        }
        // Goes last, after the inner widgets and their cards, so that the new heights are passed
        // upwards from the inside out.
        content_->updateGeometry();
    }
}

void MenuPopoverView::setLowPowerMode(bool enabled, bool toggling) {
    // Runs even when the mode is unchanged, because toggling may have started or ended.
    lowPowerBar_->setState(enabled, toggling);
    if (enabled != lowPowerEnabled_) {
        lowPowerEnabled_ = enabled;
        // The header glyph turns yellow in low-power mode.
        setRenderState(state_);
    }
}

void MenuPopoverView::beginTopProcessHover(const std::string& id) {
    // Hands over the live items of this moment along with the id, so the freeze has the list the
    // hover began on.
    freeze_.beginHover(id, state_.topProcesses);
}

void MenuPopoverView::endTopProcessHover(const std::string& id) {
    freeze_.endHover(id);
}

const std::vector<PopoverTopProcessState>& MenuPopoverView::currentTopProcessItems() const {
    // The result is a reference and may be to state_ or to the held items, so use it at once and
    // do not keep it across a new state.
    return freeze_.currentItems(state_.topProcesses);
}

bool MenuPopoverView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == list_ && event->type() == QEvent::Leave) {
        // A row held because it slid under a still pointer may never hear the pointer come, and
        // so not hear it go either: leaving the list lets go of whatever row is held.
        if (const auto held = freeze_.hoveredID()) {
            endTopProcessHover(std::string(*held));
        }
    }
    // The event is passed on in every case; the filter only watches.
    return QWidget::eventFilter(watched, event);
}

// The id alone does not show whether a row still stands for the same processes, so the identities
// of the processes behind it are compared. If the held row covers processes 10 and 11 and the live
// row with the same id covers 10 and 12, the answer is true and the hold is dropped.
bool MenuPopoverView::hoveredRowShowsOtherProcesses() const {
    const auto& hovered = freeze_.hoveredID();
    if (!freeze_.isFrozen() || !hovered) {
        return false;
    }
    const auto shownBy = [&](const std::vector<PopoverTopProcessState>& items) -> std::string {
        for (const auto& item : items) {
            if (item.id() == *hovered) {
                return ProcessTerminationTargetResolver::shownProcessesIdentity(item.process,
                                                                                item.subprocesses);
            }
        }
        return {};
    };
    const std::string live = shownBy(state_.topProcesses);
    // An empty live identity means the id has left the live list. That is not reported here;
    // liveIdentitiesChanged has already told the freeze about it.
    return !live.empty() && live != shownBy(currentTopProcessItems());
}

void MenuPopoverView::holdRowUnderPointer() {
    // A row that slides under a still pointer gets no enter event; it is held all the same, so
    // the list does not keep moving under the pointer. It still takes no press on its × until
    // the pointer moves (the button's own rule).
    if (freeze_.hoveredID() || !list_->isVisible() || !list_->underMouse()) {
        return;
    }
    // The rows may just have been refilled; without this their geometry could still be that of the
    // earlier layout.
    list_->layout()->activate();
    // Row geometries are compared in the list's coordinates, so the global pointer position is
    // brought into them first.
    const QPoint at = list_->mapFromGlobal(QCursor::pos());
    for (auto* row : list_->rows()) {
        if (row->isVisible() && row->geometry().contains(at)) {
            beginTopProcessHover(row->item().id());
            return;
        }
    }
}

void MenuPopoverView::refreshRows() {
    list_->setItems(currentTopProcessItems(), freeze_.hoveredID());
    // Tab goes through the rows' × buttons in the order shown, before the action rows; rows
    // made later would otherwise come last, and moved ones where they were.
    std::vector<QWidget*> chain;
    for (auto* row : list_->rows()) {
        if (auto* button = row->terminateButton()) {
            chain.push_back(button);
        }
    }
    // With no × button in the list there is nothing to put ahead of the action rows, and the tab
    // order stays as it is.
    if (chain.empty()) {
        return;
    }
    if (updatesRow_ != nullptr) {
        chain.push_back(updatesRow_);
    }
    chain.push_back(detailsRow_);
    chain.push_back(lowPowerBar_->toggle());
    // Links neighbours in pairs: buttons A and B followed by the details row give A to B, then B
    // to details, then details to the switch. Each link builds on the one before, so the chain is
    // walked from its start.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
        QWidget::setTabOrder(chain[i], chain[i + 1]);
    }
}

} // namespace voltaro
