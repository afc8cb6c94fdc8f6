/*
 * Draws and runs the settings window: three toggles, a row of polling intervals and a preview of
 * the panel icon with its tooltip. A click or key travels from a control to the AppSettingsStore,
 * whose change signals call SettingsView::refresh, which sets the controls and the preview from
 * the stored values. The controls' setters therefore must not lead back into the store. The
 * surrounding window scrolls the fixed-size view on small screens, picks a screen before it is
 * shown, and hands activation back to the window it was opened from when it hides.
 */
#include "ui/shell/settings_view.h"

#include "runtime/app_configuration.h"
#include "ui/charts/details_painting.h"
#include "ui/components/app_typeface.h"
#include "ui/components/focus_ring.h"
#include "ui/components/palette.h"
#include "ui/components/return_key_activation.h"
#include "ui/components/shell_widgets.h"
#include "ui/components/status_bar_image_renderer.h"
#include "ui/shell/app_settings_store.h"
#include "ui/shell/status_bar_controller.h"
#include "ui/shell/window_placement.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStyle>
#include <QStyleOptionButton>
#include <QVBoxLayout>

#include <cmath>

namespace voltaro {
namespace {

// The platform's text styles as this program sets them.
QFont headlineFont() {
    return systemFont(13, QFont::Bold);
}
QFont captionFont() {
    return systemFont(11, QFont::Normal);
}
QFont subheadlineFont() {
    return systemFont(12, QFont::Medium);
}
QFont bodyFont() {
    return systemFont(13, QFont::Normal);
}

class PreviewFrame final : public QWidget {
public:
    explicit PreviewFrame(QWidget* parent) : QWidget(parent) {}

protected:
    // Fills the rounded patch first, then strokes its border. The pen is half a point wide and
    // centred on its path, so an inset of 0.25 puts the stroke between 0 and 0.5, wholly inside
    // the widget where it is not clipped.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF bounds(rect());
        painter.setPen(Qt::NoPen);
        painter.setBrush(SystemColors::controlBackground());
        painter.drawRoundedRect(bounds, 6, 6);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(SystemColors::separator(), 0.5));
        painter.drawRoundedRect(bounds.adjusted(0.25, 0.25, -0.25, -0.25), 6, 6);
    }
};

} // namespace

// The preview image at twice its size, on a patch of the panel's colour.
class SettingsPreviewBox final : public QWidget {
public:
    // Free space on each side of the image. sizeHint adds it twice and paintEvent starts the image
    // at it, so the two stay in step only through this constant.
    static constexpr int padding = 4;

    // With a fixed policy in both directions the layout gives the box its size hint, neither
    // stretched nor squeezed, so the image fills it up to the padding.
    explicit SettingsPreviewBox(QWidget* parent) : QWidget(parent) {
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    // The size hint depends on the image, so the layout has to be told to ask again. The separate
    // update covers a new image of the same size, for which no resize would bring a repaint.
    void setImage(const QImage& image, const QColor& panel) {
        image_ = image;
        panel_ = panel;
        updateGeometry();
        update();
    }
    const QImage& image() const { return image_; }
    QSize sizeHint() const override {
        // The size in points is the pixel size divided by the image's pixel ratio. An image 88
        // pixels wide at ratio 4 measures 22 points, is shown at 44 and gives a width of 44 + 8 =
        // 52. Fractions round up so the last column is not cut off. Without an image just the
        // padding is left, 8 by 8.
        const QSizeF size = image_.isNull() ? QSizeF(0, 0) : image_.deviceIndependentSize() * 2;
        return {static_cast<int>(std::ceil(size.width())) + 2 * padding,
                static_cast<int>(std::ceil(size.height())) + 2 * padding};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // With no image the panel-coloured patch is left out as well.
        if (image_.isNull()) {
            return;
        }
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(panel_);
        painter.drawRoundedRect(QRectF(rect()), 4, 4);
        // Must use the same doubled size as sizeHint. At pixel ratio 4 the doubling still leaves
        // two image pixels for each point, so the enlarged glyph stays sharp on a screen scaled by
        // 2.
        painter.drawImage(QRectF(QPointF(padding, padding), image_.deviceIndependentSize() * 2),
                          image_);
    }

private:
    QImage image_;
    QColor panel_;
};

// Toggle -----------------------------------------------------------------------------------

SettingsToggle::SettingsToggle(const QString& glyph, const QString& title, QWidget* parent)
    : QAbstractButton(parent), glyph_(glyph) {
    // The title is held as the button's own text, which sizeHint measures and paintEvent draws,
    // both in the font set here.
    setText(title);
    setCheckable(true);
    setFont(bodyFont());
    setCursor(Qt::PointingHandCursor);
}

// The summands mirror the fixed columns in paintEvent: 18 for the check box and 6 of gap put the
// glyph at 24, and its 20 plus another 6 put the title at 50. A change to one column has to be
// made in both methods.
QSize SettingsToggle::sizeHint() const {
    const QFontMetrics metrics(font());
    return {18 + 6 + 20 + 6 + metrics.horizontalAdvance(text()), std::max(20, metrics.height())};
}

void SettingsToggle::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QStyleOptionButton option;
    option.initFrom(this);
    // Centres the 16-point indicator vertically: in a row 20 high it starts at (20 - 16) / 2 = 2.
    option.rect = QRect(0, (height() - 16) / 2, 16, 16);
    // initFrom copies the general widget state, such as enabled and focused, but knows nothing of
    // a button's checked or pressed state. Both are added by hand, or the style would draw the
    // same box whatever the value.
    option.state |= isChecked() ? QStyle::State_On : QStyle::State_Off;
    if (isDown()) {
        option.state |= QStyle::State_Sunken;
    }
    style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &option, &painter, this);
    painter.setPen(palette().color(QPalette::WindowText));
    // The glyph has a font of its own, so the widget's font is put back before the title;
    // otherwise the title would not match the width that sizeHint measured.
    painter.setFont(systemFont(14, QFont::DemiBold, FontDesign::display));
    painter.drawText(QRectF(24, 0, 20, height()), Qt::AlignCenter, glyph_);
    painter.setFont(font());
    painter.drawText(QRectF(50, 0, width() - 50, height()), Qt::AlignLeft | Qt::AlignVCenter,
                     text());
}

// Segmented control ------------------------------------------------------------------------

SegmentedControl::SegmentedControl(QStringList labels, QWidget* parent)
    : QWidget(parent), labels_(std::move(labels)) {
    setFont(systemFont(12, QFont::Medium));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    // One stop of the Tab chain; the arrow keys then choose, as in a group of radio buttons.
    setFocusPolicy(Qt::StrongFocus);
}

// Shows a value without emitting segmentChosen, so the owner can call it in answer to a change
// without starting another. An index outside 0 to count() - 1 counts as no selection.
void SegmentedControl::setSelectedIndex(std::optional<int> index) {
    if (index && (*index < 0 || *index >= count())) {
        index.reset();
    }
    if (index != selected_) {
        selected_ = index;
        update();
    }
}

// Both edges are rounded from multiples of the exact width, so neighbours share an edge and leave
// neither gap nor overlap. Three segments over 100 points have edges at 0, 33, 67 and 100, which
// makes them 33, 34 and 33 wide. Rounding one common width instead would give 99 and leave a
// column that belongs to no segment.
QRect SegmentedControl::segmentRect(int index) const {
    // The lower bound of 1 avoids a division by zero when there are no labels.
    const double segment = static_cast<double>(width()) / std::max(1, count());
    const int left = static_cast<int>(std::lround(segment * index));
    const int right = static_cast<int>(std::lround(segment * (index + 1)));
    return {left, 0, right - left, height()};
}

// Uses the same rectangles that paintEvent draws from, so a click lands on the segment seen under
// it. A point outside the widget gives none, which happens when the mouse is dragged off before
// release.
std::optional<int> SegmentedControl::segmentAt(const QPoint& point) const {
    if (!rect().contains(point)) {
        return std::nullopt;
    }
    for (int i = 0; i < count(); ++i) {
        if (segmentRect(i).contains(point)) {
            return i;
        }
    }
    return std::nullopt;
}

// Segments are equally wide, so the longest label sets the width for the whole row, with 20 points
// added to each. Six labels of which the widest takes 24 ask for (24 + 20) * 6 = 264.
QSize SegmentedControl::sizeHint() const {
    const QFontMetrics metrics(font());
    int widest = 0;
    for (const auto& label : labels_) {
        widest = std::max(widest, metrics.horizontalAdvance(label));
    }
    return {(widest + 20) * std::max(1, count()), 24};
}

void SegmentedControl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a point of inset keeps the one-point outline within the widget, since the pen reaches
    // half its width to either side of the path.
    const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(SystemColors::separator(), 1));
    painter.setBrush(SystemColors::controlBackground());
    painter.drawRoundedRect(bounds, 6, 6);
    for (int i = 0; i < count(); ++i) {
        const QRectF segment = QRectF(segmentRect(i)).adjusted(2, 2, -2, -2);
        // An empty selection compares unequal to every index, so with nothing selected no segment
        // is highlighted.
        const bool selected = selected_ == i;
        if (selected) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(255, 255, 255, 56));
            painter.drawRoundedRect(segment, 4.5, 4.5);
        } else if (i > 0 && selected_ != i - 1) {
            // A divider stands at a segment's left edge and only between two unselected
            // neighbours, so none touches the highlight. With segment 2 selected, those before 2
            // and 3 are left out and those before 1, 4 and 5 are drawn.
            painter.setPen(QPen(SystemColors::separator(), 1));
            const double x = segmentRect(i).left() + 0.5;
            painter.drawLine(QPointF(x, 6), QPointF(x, height() - 6));
        }
        painter.setPen(selected ? Palette::textPrimary() : Palette::textSecondary());
        painter.setFont(font());
        painter.drawText(segment, Qt::AlignCenter, labels_[i]);
    }
}

void SegmentedControl::mousePressEvent(QMouseEvent* event) {
    // Remembers where a left press began, for mouseReleaseEvent to compare. A press with another
    // button stores none and so cancels a choice already under way.
    pressed_ =
        event->button() == Qt::LeftButton ? segmentAt(event->position().toPoint()) : std::nullopt;
}

void SegmentedControl::keyPressEvent(QKeyEvent* event) {
    // Keys with a modifier, and every key when there are no segments, go on to the base class, so
    // combinations such as Ctrl+arrow are not taken here. Past this test count() - 1 is a valid
    // index.
    if (count() == 0 || event->modifiers() != Qt::NoModifier) {
        QWidget::keyPressEvent(event);
        return;
    }
    // -1 stands for no selection. Any of the arrows then chooses the first segment, and since 0
    // differs from -1 that choice is announced.
    const int current = selected_.value_or(-1);
    std::optional<int> next;
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Up:
        next = current < 0 ? 0 : std::max(0, current - 1);
        break;
    case Qt::Key_Right:
    case Qt::Key_Down:
        // The arrows stop at the ends and do not wrap: with six segments, Right on index 5 gives
        // min(5, 6) = 5.
        next = current < 0 ? 0 : std::min(count() - 1, current + 1);
        break;
    case Qt::Key_Home:
        next = 0;
        break;
    case Qt::Key_End:
        next = count() - 1;
        break;
    default:
        QWidget::keyPressEvent(event);
        return;
    }
    // A key that leads nowhere, such as Left on the first segment, emits nothing. The selection is
    // not changed here either; the highlight moves when the owner calls setSelectedIndex. The
    // default case has returned, so next holds a value.
    if (*next != current) {
        Q_EMIT segmentChosen(*next);
    }
}

void SegmentedControl::mouseReleaseEvent(QMouseEvent* event) {
    const auto released = segmentAt(event->position().toPoint());
    // A choice needs press and release on the same segment, so sliding off before letting go
    // cancels it. The test of pressed_ comes first because two empty optionals compare equal, and
    // released would then be read without a value.
    if (pressed_ && released == pressed_) {
        Q_EMIT segmentChosen(*released);
    }
    pressed_.reset();
}

// Settings view ----------------------------------------------------------------------------

const std::vector<SettingsView::PollingIntervalOption>& SettingsView::pollingIntervalOptions() {
    // Built on first use and kept until the program ends, so the returned reference stays valid.
    // The position in this list is also the segment index: the labels, the handler for
    // segmentChosen and refresh all rely on the one order. Values are in seconds, as the pair 1m
    // and 60 shows.
    static const std::vector<PollingIntervalOption> options = {
        {QStringLiteral("1s"), 1},   {QStringLiteral("2s"), 2},   {QStringLiteral("5s"), 5},
        {QStringLiteral("10s"), 10}, {QStringLiteral("30s"), 30}, {QStringLiteral("1m"), 60},
    };
    return options;
}

// Stands in for the machine's state in refresh until setShownState supplies a function. The
// numbers are constants, so the preview drawn from it does not depend on the machine's battery.
StatusBarRenderState SettingsView::sampleState() {
    BatteryRuntimeInfo info;
    info.levelPercent = 80.0;
    info.estimatedMinutesRemaining = 210;
    info.isCharging = false;
    info.externalPowerConnected = false;
    info.estimateSource = "preview";
    StatusBarRenderState state;
    state.batteryRuntimeInfo = info;
    state.totalDischargeW = 11.3;
    state.machine.battery = BatteryPresence::discharging;
    state.machine.total = TotalSource::discharge;
    return state;
}

std::optional<QImage> SettingsView::makePreviewStatusImage(const AppSettingsStore& store,
                                                           const QPalette& appearance,
                                                           bool systemLowPowerMode,
                                                           const StatusBarRenderState& shown) {
    // Settings are read from the store at each call, so a preview made after a change already
    // shows it.
    const ToolbarDisplaySettings settings = store.toolbarDisplay();
    StatusBarImageRenderer::Environment environment;
    environment.pixelRatio = 4; // shown at twice its size
    environment.systemLowPowerMode = systemLowPowerMode;
    // The panel shows the glyph alone, as the tray draws it; the figures are in its tooltip.
    const auto image = StatusBarImageRenderer::makeImage(
        shown.batteryRuntimeInfo, settings, std::nullopt, false, appearance, false, 0, environment);
    if (!image) {
        // An empty result is passed on as it is; refresh then shows the "Preview unavailable"
        // label in place of the box.
        return std::nullopt;
    }
    return image->image;
}

QString SettingsView::makePreviewToolTip(const AppSettingsStore& store,
                                         const StatusBarRenderState& shown) {
    // The watts text is worked out only when the setting asks for it; otherwise the tooltip
    // builder receives no value for it.
    const ToolbarDisplaySettings settings = store.toolbarDisplay();
    return StatusBarController::toolTipText(
        shown, settings, settings.showWatts ? StatusBarController::wattsText(shown) : std::nullopt,
        false);
}

// Takes effect at once through refresh. An empty function is allowed and brings the sample state
// back.
void SettingsView::setShownState(std::function<StatusBarRenderState()> shownState) {
    shownState_ = std::move(shownState);
    refresh();
}

// Builds the widgets, then connects them, then refreshes. The member pointers have no initial
// values and refresh follows nearly all of them, so nothing may call it before the last widget
// exists.
SettingsView::SettingsView(AppSettingsStore& store, std::function<bool()> lowPowerModeProbe,
                           QWidget* parent)
    : QWidget(parent), store_(store), lowPowerModeProbe_(std::move(lowPowerModeProbe)) {
    setPalette(darkApplicationPalette(palette()));
    setAutoFillBackground(true);
    // The size never follows the window. SettingsWindow depends on this: it takes its own size
    // from the view and scrolls when there is less room.
    setFixedSize(380, 520);
    new ReturnKeyActivation(this);
    focusRing_ = new FocusRing(this);
    const QColor primary = Palette::textPrimary();
    const QColor secondary = Palette::textSecondary();

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 16, 16, 16);
    // Equal stretches above and below keep the column of sections vertically centred in the fixed
    // height.
    outer->addStretch(1);
    auto* stack = new QVBoxLayout;
    stack->setSpacing(20);
    outer->addLayout(stack);
    outer->addStretch(1);

    auto* header = new QWidget(this);
    auto* headerLayout = stackColumn(header, 4);
    headerLayout->addWidget(
        plainLabel(QString::fromUtf8(AppConfiguration::appName.data(),
                                     static_cast<qsizetype>(AppConfiguration::appName.size())),
                   headlineFont(), primary, header));
    headerLayout->addWidget(plainLabel(QStringLiteral("What the panel's battery icon shows"),
                                       captionFont(), secondary, header));
    stack->addWidget(header);
    stack->addWidget(new HorizontalDivider(this));

    auto* display = new QWidget(this);
    auto* displayLayout = stackColumn(display, 12);
    displayLayout->addWidget(
        plainLabel(QStringLiteral("Panel Icon"), subheadlineFont(), primary, display));
    auto* toggles = new QWidget(display);
    auto* togglesLayout = stackColumn(toggles, 8);
    togglesLayout->setContentsMargins(4, 0, 0, 0);
    // The order is a contract: the index of a row is its index in toggles_, which the bindings
    // below, refresh and the named accessors in the header use by number.
    const struct {
        const char* glyph;
        const char* title;
    } rows[] = {
        {"%", "Show Battery Percentage in the Tooltip"},
        {"C", "Show Colored Icon"},
        {"W", "Show Power (Watts) in the Tooltip"},
    };
    for (int i = 0; i < 3; ++i) {
        toggles_[i] = new SettingsToggle(QString::fromLatin1(rows[i].glyph),
                                         QString::fromLatin1(rows[i].title), toggles);
        togglesLayout->addWidget(toggles_[i]);
    }
    displayLayout->addWidget(toggles);
    stack->addWidget(display);
    stack->addWidget(new HorizontalDivider(this));

    auto* polling = new QWidget(this);
    auto* pollingLayout = stackColumn(polling, 12);
    pollingLayout->addWidget(
        plainLabel(QStringLiteral("Polling Interval"), subheadlineFont(), primary, polling));
    QStringList labels;
    // Labels come from the same list that the handler and refresh index, so adding an interval
    // there extends the picker without a change here.
    for (const auto& option : pollingIntervalOptions()) {
        labels << option.label;
    }
    picker_ = new SegmentedControl(labels, polling);
    picker_->setAccessibleName(QStringLiteral("Interval"));
    pollingLayout->addWidget(picker_);
    pollingLayout->addWidget(plainLabel(QStringLiteral("Longer sample intervals use less power but "
                                                       "provide less accurate real-time readings."),
                                        captionFont(), secondary, polling, true));
    stack->addWidget(polling);
    stack->addWidget(new HorizontalDivider(this));

    auto* preview = new QWidget(this);
    auto* previewLayout = stackColumn(preview, 8);
    previewLayout->addWidget(
        plainLabel(QStringLiteral("Preview"), subheadlineFont(), primary, preview));
    auto* frame = new PreviewFrame(preview);
    auto* frameLayout = new QHBoxLayout(frame);
    frameLayout->setContentsMargins(12, 8, 12, 8);
    auto* box = new SettingsPreviewBox(frame);
    previewUnavailable_ =
        plainLabel(QStringLiteral("Preview unavailable"), captionFont(), secondary, frame);
    // The image box and the "Preview unavailable" label share this place in the row; refresh shows
    // one and hides the other.
    frameLayout->addWidget(box, 0, Qt::AlignCenter);
    frameLayout->addWidget(previewUnavailable_, 0, Qt::AlignCenter);
    previewToolTip_ = plainLabel(QString(), captionFont(), primary, frame);
    frameLayout->addWidget(previewToolTip_, 0, Qt::AlignVCenter);
    previewLayout->addWidget(frame, 0, Qt::AlignLeft);
    previewLayout->addWidget(plainLabel(QStringLiteral("The icon in the panel, and its tooltip."),
                                        captionFont(), secondary, preview, true));
    stack->addWidget(preview);

    // Shown only while the last change could not be saved.
    saveError_ = plainLabel(QString(), captionFont(), SystemColors::red(), this, true);
    saveError_->setObjectName(QStringLiteral("settingsSaveError"));
    saveError_->hide();
    stack->addWidget(saveError_);

    // Each control writes straight through to the store; the store's change refreshes the view.
    const auto bind = [this](SettingsToggle* toggle, bool ToolbarDisplaySettings::*flag) {
        // Listens to clicked and not to toggled: setChecked emits toggled but never clicked, so
        // refresh can set the boxes without writing to the store again.
        connect(toggle, &QAbstractButton::clicked, this, [this, flag](bool checked) {
            // Fetches the current settings and alters one flag, so the other fields go back as
            // they are in the store and not as they were when the view was built.
            ToolbarDisplaySettings value = store_.toolbarDisplay();
            value.*flag = checked;
            store_.updateToolbarDisplay(value);
        });
    };
    bind(toggles_[0], &ToolbarDisplaySettings::showPercentage);
    bind(toggles_[1], &ToolbarDisplaySettings::showColors);
    bind(toggles_[2], &ToolbarDisplaySettings::showWatts);
    connect(picker_, &SegmentedControl::segmentChosen, this, [this](int index) {
        // The index needs no check: the picker emits only positions of its own segments, and these
        // were made from this very list.
        store_.updateAppleSiliconPollingInterval(
            pollingIntervalOptions()[static_cast<std::size_t>(index)].value);
    });
    // Naming this view as the context ends the connections when it is destroyed, although the
    // store may live on.
    connect(&store_, &AppSettingsStore::toolbarDisplayChanged, this, [this] { refresh(); });
    connect(&store_, &AppSettingsStore::appleSiliconPollingIntervalDidChange, this,
            [this] { refresh(); });
    // A change that was not saved is undone on screen, with the reason.
    connect(&store_, &AppSettingsStore::saveFailed, this, [this] { refresh(); });
    // Has to be set before the refresh below, which draws into it.
    previewBox_ = box;
    refresh();
}

// Brings every control and the preview in line with the store in one pass, so it can be called at
// any time and repeated without harm. It only reads the store. It also resets a check box that
// flipped on a click whose change was not kept.
void SettingsView::refresh() {
    const ToolbarDisplaySettings settings = store_.toolbarDisplay();
    toggles_[0]->setChecked(settings.showPercentage);
    toggles_[1]->setChecked(settings.showColors);
    toggles_[2]->setChecked(settings.showWatts);
    std::optional<int> selected;
    const auto& options = pollingIntervalOptions();
    for (std::size_t i = 0; i < options.size(); ++i) {
        // An exact comparison is enough, because the picker stores these same whole numbers. A
        // stored 5 selects index 2; a value not in the list, such as 7, leaves no segment
        // selected.
        if (options[i].value == store_.appleSiliconPollingInterval()) {
            selected = static_cast<int>(i);
        }
    }
    picker_->setSelectedIndex(selected);
    // The machine's low-power state is read at every drawing, as the panel's own icon does.
    const bool lowPower = lowPowerModeProbe_ && lowPowerModeProbe_();
    const QPalette panel = panelAppearance_ ? panelAppearance_() : palette();
    // The machine's own state where it is known, so the preview shows what the panel shows.
    const StatusBarRenderState shown = shownState_ ? shownState_() : sampleState();
    const auto image = makePreviewStatusImage(store_, panel, lowPower, shown);
    // A missing image is set as a null one, so previewImage does not go on returning the glyph
    // drawn before.
    previewBox_->setImage(image.value_or(QImage()), panel.color(QPalette::Window));
    previewToolTip_->setText(makePreviewToolTip(store_, shown));
    previewBox_->setVisible(image.has_value());
    previewUnavailable_->setVisible(!image.has_value());
    saveError_->setText(store_.lastSaveError());
    // An empty text means there is no failure to report, and the hidden label then takes no room
    // in the layout.
    saveError_->setVisible(!store_.lastSaveError().isEmpty());
}

void SettingsView::setPanelAppearance(std::function<QPalette()> panelAppearance) {
    panelAppearance_ = std::move(panelAppearance);
    refresh();
}

QString SettingsView::saveErrorText() const {
    // isHidden asks whether the label itself was hidden. isVisible would also be false whenever
    // the window is closed, and the error would seem to be gone.
    return saveError_->isHidden() ? QString() : saveError_->text();
}

const QImage& SettingsView::previewImage() const {
    // The reference is to the box's own member, so its content changes with the next refresh; copy
    // the image to keep it.
    return previewBox_->image();
}

bool SettingsView::showsPreviewUnavailable() const {
    return !previewUnavailable_->isHidden();
}

QString SettingsView::previewToolTip() const {
    return previewToolTip_->text();
}

void SettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refresh(); // the low-power state may have changed while the window was closed
}

// Window -----------------------------------------------------------------------------------

SettingsWindow::SettingsWindow(AppSettingsStore& store, std::function<bool()> lowPowerModeProbe,
                               QWidget* parent, std::function<QPalette()> panelAppearance)
    : ReleasedWhenHiddenWindow(parent, Qt::Window) {
    setWindowTitle(QStringLiteral("Voltaro Settings"));
    setPalette(darkApplicationPalette(palette()));
    // Beside the settings, under the bar they scroll with.
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new SettingsView(store, std::move(lowPowerModeProbe), this);
    // Only a function that was given is passed on; without one the preview is drawn for the view's
    // own palette.
    if (panelAppearance) {
        view_->setPanelAppearance(std::move(panelAppearance));
    }
    // A screen with less room than the settings need shows them in part, and they scroll.
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    // The view keeps its fixed size and the area scrolls over it, instead of resizing it to the
    // space there is.
    scroll_->setWidgetResizable(false);
    scroll_->setFocusPolicy(Qt::NoFocus);
    // Lets the window's own background show through wherever the view does not cover the viewport.
    scroll_->viewport()->setAutoFillBackground(false);
    styleSlimScrollBar(scroll_->verticalScrollBar());
    scroll_->setWidget(view_);
    layout->addWidget(scroll_);
    resize(view_->size());
    // Like the details window, it closes from the keyboard: without a window manager it has no
    // close button at all.
    const auto closeOn = [this](const QKeySequence& keys) {
        // Both keys go through close, so leaving by keyboard also reaches hideEvent and returns to
        // the earlier window.
        auto* shortcut = new QShortcut(keys, this, this, &QWidget::close);
        shortcut->setContext(Qt::WindowShortcut);
    };
    closeOn(QKeySequence(Qt::Key_Escape));
    closeOn(QKeySequence(Qt::CTRL | Qt::Key_W));
    // Opened, the window holds the focus itself, so no control is live before Tab shows it.
    view_->setFocus(Qt::OtherFocusReason);
}

// May be called whether the window is hidden, covered or already in front. The place is chosen
// before show, so the window opens there and does not jump.
void SettingsWindow::present() {
    QWidget* active = QApplication::activeWindow();
    // The window never records itself. Called again while it is active, it keeps the window noted
    // earlier as the one to return to.
    if (active != nullptr && active != this) {
        returnTo_ = active;
    }
    // A window already on screen stays where the user has put it. Otherwise the screen is that of
    // the active window, failing that the one under the pointer, and failing that the primary one.
    if (!isVisible()) {
        QScreen* screen = active != nullptr ? active->screen() : nullptr;
        if (screen == nullptr) {
            screen = QGuiApplication::screenAt(QCursor::pos());
        }
        if (screen == nullptr) {
            screen = QGuiApplication::primaryScreen();
        }
        if (screen != nullptr) {
            fitInto(screen->availableGeometry());
        }
    }
    show();
    raise();
    activateWindow();
}

void SettingsWindow::fitInto(const QRect& area) {
    // An empty area offers nothing to centre in, so the present geometry is kept.
    if (area.isEmpty()) {
        return;
    }
    const QRect room = contentRoomWithin(*this, area);
    QSize size = view_->size();
    // Only the height decides on the extra width: without it the scroll bar would cover part of
    // the view and call for sideways scrolling too. In a room of 800 by 400 with a bar 8 wide, 380
    // by 520 becomes 388 by 520, is cut to 388 by 400 and starts 206 from the room's left edge.
    if (size.height() > room.height()) {
        // Room beside the settings for the bar they scroll with.
        size.rwidth() += scroll_->verticalScrollBar()->sizeHint().width();
    }
    setGeometry(
        QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size.boundedTo(room.size()), room));
}

void SettingsWindow::hideEvent(QHideEvent* event) {
    ReleasedWhenHiddenWindow::hideEvent(event);
    // Without this the window system may leave no window active, and the one the user came
    // from would not hear its keys (Escape, Ctrl+W) until clicked.
    if (QPointer<QWidget> back = returnTo_; back && back->isVisible()) {
        // Cleared so that one opening returns to that window once; the local copy still points to
        // it for the calls below. The guarded pointer turns null if that window has been
        // destroyed, and a window that is hidden is not activated.
        returnTo_.clear();
        back->raise();
        back->activateWindow();
    }
}

} // namespace voltaro
