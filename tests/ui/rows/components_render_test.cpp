/*
 * Draws the components into images and checks sampled pixels, texts and geometry, and sends them
 * synthetic Qt events to check how they react. Render tests mostly lay a widget out, check an
 * image at ratio 1 and save a second one at ratio 2 for people to look at. The terminate button
 * tests follow one rule: a pointer move arms the button, and a change of processes, a hidden
 * window or a deactivated one disarms it. Row tests share a fake icon platform, and since icons
 * arrive in the background, exact image comparisons cut the icon out.
 */
#include "ui/components/app_background.h"
#include "ui/components/battery_gauge.h"
#include "ui/components/hidden_row.h"
#include "ui/components/palette.h"
#include "ui/components/share_bar.h"
#include "ui/components/source_status_chip.h"
#include "ui/components/text_line.h"
#include "ui/components/tracker_panel.h"
#include "ui/icons/fake_icon_platform.h"
#include "ui/icons/process_icon_provider.h"
#include "ui/icons/process_icon_resolver.h"
#include "ui/icons/process_icon_view.h"
#include "ui/rows/process_row.h"
#include "ui/rows/process_terminate_button.h"
#include "ui/support/ui_test_support.h"

#include <QApplication>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QThread>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace voltaro {
namespace {

using uitest::countPixels;
using uitest::layOut;
using uitest::near;
using uitest::pixelAt;
using uitest::render;
using uitest::savePng;

using uitest::drain;

// Icons of a made-up desktop, at the screenshot's pixel ratio.
struct Icons {
    std::shared_ptr<uitest::FakeIconPlatform> platform =
        std::make_shared<uitest::FakeIconPlatform>();
    // The lambda runs on the spot, so that one option can be set while the others keep their
    // defaults.
    ProcessIconProvider provider{platform, [] {
                                     ProcessIconProvider::Options options;
                                     options.pixelRatio = 2;
                                     return options;
                                 }()};
    // Declared after the provider it uses, so it is destroyed first.
    ProcessIconResolver resolver{provider, ProcessIconResolver::Services{}};
};

// The ranges for orange and red overlap: (200, 100, 50) passes both. Don't use the two to tell
// neighbouring elements apart. Green needs red below 120 and so excludes both.
bool isOrange(const QColor& c) {
    return c.red() > 150 && c.green() > 80 && c.blue() < 60;
}
bool isGreen(const QColor& c) {
    return c.green() > 120 && c.red() < 120 && c.blue() < 140;
}
bool isRed(const QColor& c) {
    return c.red() > 150 && c.green() < 110 && c.blue() < 110;
}
// Lightness is the mean of the strongest and weakest channel, so pure red comes to about 127 and
// is not bright, while white text is.
bool isBright(const QColor& c) {
    return c.lightness() > 150;
}

TEST(TerminateButton, PressRunsTheActionOnceUnlessBusy) {
    int presses = 0;
    ProcessTerminateButton button(QStringLiteral("Mail"), false, [&] { ++presses; });
    // A click from code works on a button that no pointer has armed; the need for a move first
    // applies to mouse presses.
    button.click();
    EXPECT_EQ(presses, 1);
    button.setBusy(true);
    button.click();
    // The busy button is tried with real mouse events too, since they take another way in than
    // click(). The point (11, 11) is the middle of the 22 pixel square.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(11, 11), QPointF(11, 11), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(11, 11), QPointF(11, 11),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&button, &press);
    QApplication::sendEvent(&button, &release);
    EXPECT_EQ(presses, 1);
    // Tab reaches it; a click leaves the focus where it was.
    EXPECT_EQ(button.focusPolicy(), Qt::TabFocus);
}

// A button that slid under a still pointer hears no enter event; the pointer's first move arms
// it, and from then on it looks as live as it is.
TEST(TerminateButton, AButtonArmedByAMoveLooksLive) {
    QWidget window;
    auto* button = new ProcessTerminateButton(QStringLiteral("Mail"), false, {}, &window);
    window.show();
    EXPECT_FALSE(button->isArmed());
    EXPECT_FALSE(button->isHovered());
    // Sent straight to the button, so no enter event goes before it, just as when the button
    // slides under a resting pointer.
    QMouseEvent move(QEvent::MouseMove, QPointF(12, 11), button->mapToGlobal(QPointF(12, 11)),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(button, &move);
    EXPECT_TRUE(button->isArmed());
    EXPECT_TRUE(button->isHovered());
    EXPECT_TRUE(button->hasPushedCursor());
    // The red look must really be painted, not just reported: more than 6 of the 100 middle pixels
    // have to be red.
    EXPECT_GT(countPixels(render(*button), QRect(6, 6, 10, 10), isRed), 6);
}

// The pointer at one point of a button: it moves, presses and lets go there.
class PointerOn {
public:
    // The global position is worked out here once. Build the pointer after the window is shown,
    // and build a new one if the button moves. The release carries no held buttons, because Qt
    // reports the state after the event.
    PointerOn(QWidget* button, QPointF at)
        : button_(button), move_(QEvent::MouseMove, at, button->mapToGlobal(at), Qt::NoButton,
                                 Qt::NoButton, Qt::NoModifier),
          press_(QEvent::MouseButtonPress, at, button->mapToGlobal(at), Qt::LeftButton,
                 Qt::LeftButton, Qt::NoModifier),
          release_(QEvent::MouseButtonRelease, at, button->mapToGlobal(at), Qt::LeftButton,
                   Qt::NoButton, Qt::NoModifier) {}

    void move() { QApplication::sendEvent(button_, &move_); }
    void press() { QApplication::sendEvent(button_, &press_); }
    void release() { QApplication::sendEvent(button_, &release_); }
    // Sends no move first, so on a disarmed button this does nothing.
    void click() {
        press();
        release();
    }

private:
    // Not owned; the button has to outlive the pointer.
    QWidget* button_;
    QMouseEvent move_;
    QMouseEvent press_;
    QMouseEvent release_;
};

// A disarmed button takes no click until the pointer moves over it again; then one.
void expectOnlyAMoveArmsItAgain(PointerOn& pointer, const int& presses) {
    // A copy of the count, while presses is a reference to the counter that the button's action
    // raises, so the comparisons below see new presses.
    const int before = presses;
    pointer.click();
    EXPECT_EQ(presses, before) << "a click without a move";
    pointer.move();
    pointer.click();
    EXPECT_EQ(presses, before + 1);
}

// Armed by a move or by Tab, the button stays armed while its row shows the same processes
// and takes nothing once it shows others, not even a press or key held down at that moment.
TEST(TerminateButton, ARowThatShowsOtherProcessesDisarmsIt) {
    int presses = 0;
    QWidget window;
    auto* slot = new QWidget(&window);
    auto* button = new ProcessTerminateButton(
        QStringLiteral("Mail"), false, [&] { ++presses; }, slot);
    // Set before the move, because a later change of identity would disarm the button again.
    button->setIdentity("11-mail 11@100");
    window.show();
    PointerOn pointer(button, QPointF(12, 11));
    pointer.move();
    ASSERT_TRUE(button->isArmed());
    button->setIdentity("11-mail 11@100"); // a new sample of the same processes
    EXPECT_TRUE(button->isArmed());

    // A press held down while the row changes ends nothing when let go.
    pointer.press();
    // The text differs from the last one only after the @ sign, 900 instead of 100. That alone
    // must count as another process, although the pid is the same.
    button->setIdentity("11-mail 11@900"); // pid 11 taken again
    pointer.release();
    // The press came while the button was armed, so the state at the release has to count as well;
    // otherwise letting go would end the new process.
    EXPECT_EQ(presses, 0);
    EXPECT_FALSE(button->isArmed());
    expectOnlyAMoveArmsItAgain(pointer, presses);
}

// A pointer that moved over the button before its window was closed, or before another window
// took the user away, arms nothing when the window is back: the user aims again with a move.
TEST(TerminateButton, AWindowClosedOrLeftDisarmsIt) {
    // Each case is a way of taking the window away and, where needed, bringing it back. The checks
    // after it are the same for both.
    const struct {
        const char* name;
        std::function<void(QWidget&)> away;
    } cases[] = {{"closed and shown again",
                  [](QWidget& window) {
                      // Showing the window again must not restore the armed state that hiding it
                      // took away.
                      window.hide();
                      window.show();
                  }},
                 {"another window was active", [](QWidget& window) {
                      // The event goes to the window and not to the button, so the button has to
                      // learn of it through its window.
                      QEvent deactivate(QEvent::WindowDeactivate);
                      QApplication::sendEvent(&window, &deactivate);
                  }}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Counter, window and button are new for each case, so nothing armed or pressed in one
        // leaks into the next.
        int presses = 0;
        QWidget window;
        auto* button = new ProcessTerminateButton(
            QStringLiteral("Mail"), false, [&] { ++presses; }, &window);
        window.show();
        PointerOn pointer(button, QPointF(12, 11));
        pointer.move();
        ASSERT_TRUE(button->isArmed());
        k.away(window);
        EXPECT_FALSE(button->isArmed());
        expectOnlyAMoveArmsItAgain(pointer, presses);
    }
}

TEST(TerminateButton, HelpTextIsThePlainProcessName) {
    ProcessTerminateButton named(QStringLiteral("Mail"), false, {});
    EXPECT_EQ(named.toolTip(), QStringLiteral("Terminate Mail"));
    ProcessTerminateButton empty(QString(), false, {});
    // An empty name leaves the trailing space in place; nothing is trimmed.
    EXPECT_EQ(empty.toolTip(), QStringLiteral("Terminate "));
    // A name that looks like markup is shown literally.
    ProcessTerminateButton markup(QStringLiteral("<b>x</b>"), false, {});
    // Qt tooltips turn text that looks like markup into rich text, so the name has to arrive
    // escaped.
    EXPECT_TRUE(markup.toolTip().contains(QStringLiteral("&lt;b&gt;x&lt;/b&gt;")));

    // A press that ends several processes says how many.
    named.setProcessCount(7);
    EXPECT_EQ(named.toolTip(), QStringLiteral("Terminate Mail (7 processes)"));
    EXPECT_EQ(named.accessibleName(), QStringLiteral("Terminate Mail (7 processes)"));
    // A new name keeps the count set before, because a row can be reused for another group.
    named.setProcessName(QStringLiteral("Firefox"));
    EXPECT_EQ(named.toolTip(), QStringLiteral("Terminate Firefox (7 processes)"));
    // A count of 1 drops the parenthesis altogether and does not read "1 processes".
    named.setProcessCount(1);
    EXPECT_EQ(named.toolTip(), QStringLiteral("Terminate Firefox"));

    // A row that shares its name says what sets it apart, with the count in one parenthesis.
    named.setProcessName(QStringLiteral("napper"));
    named.setDistinction(QStringLiteral("/opt/b"));
    EXPECT_EQ(named.toolTip(), QStringLiteral("Terminate napper (/opt/b)"));
    named.setProcessCount(3);
    EXPECT_EQ(named.toolTip(), QStringLiteral("Terminate napper (/opt/b, 3 processes)"));
    EXPECT_EQ(named.accessibleName(), QStringLiteral("Terminate napper (/opt/b, 3 processes)"));
    // Clearing the distinction keeps the count, and no stray comma stays behind in the
    // parenthesis.
    named.setDistinction(QString());
    EXPECT_EQ(named.toolTip(), QStringLiteral("Terminate napper (3 processes)"));
}

TEST(TerminateButton, CursorIsPushedOnceWhileHoveredAndPoppedOnLeaveBusyOrHide) {
    QWidget window;
    auto* button = new ProcessTerminateButton(QStringLiteral("Mail"), false, {}, &window);
    window.show();
    button->setHovered(true);
    EXPECT_TRUE(button->hasPushedCursor());
    EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
    // A repeated hover must not stack a second cursor: the single setHovered(false) below has to
    // bring the old one back.
    button->setHovered(true);
    EXPECT_TRUE(button->hasPushedCursor());
    button->setHovered(false);
    EXPECT_FALSE(button->hasPushedCursor());
    EXPECT_NE(button->cursor().shape(), Qt::PointingHandCursor);
    // Hovering a busy button pushes nothing but shows the red look.
    button->setBusy(true);
    button->setHovered(true);
    EXPECT_FALSE(button->hasPushedCursor());
    EXPECT_TRUE(button->isHovered());
    // The button still counts as hovered from the busy part. Once it is free again and the hover
    // is repeated, the cursor must be back.
    button->setBusy(false);
    button->setHovered(true);
    EXPECT_TRUE(button->hasPushedCursor());
    // Hiding sends no setHovered(false) from the test, so the button itself has to give the cursor
    // back.
    button->hide();
    EXPECT_FALSE(button->hasPushedCursor());
}

TEST(TerminateButton, RendersTheCrossAndTheRedHoverLook) {
    ProcessTerminateButton button(QStringLiteral("Mail"), false, {});
    layOut(button);
    EXPECT_EQ(button.size(), QSize(22, 22));
    const QImage idle = render(button);
    const QImage idle2x = render(button, 2);
    savePng(idle2x, QStringLiteral("terminate-button-idle"));
    // The cross in the middle is lighter than the backdrop at the edge.
    EXPECT_GT(pixelAt(idle, 11, 11).lightness(), pixelAt(idle, 1, 11).lightness() + 15);
    button.setHovered(true);
    const QImage hovered = render(button);
    savePng(render(button, 2), QStringLiteral("terminate-button-hovered"));
    EXPECT_GT(countPixels(hovered, QRect(6, 6, 10, 10), isRed), 6);
    // Hover is still on here, so the busy look is tested together with the red one.
    button.setBusy(true);
    const QImage busy = render(button, 2);
    savePng(busy, QStringLiteral("terminate-button-busy"));
    EXPECT_GT(countPixels(busy, QRect(5, 5, 12, 12), isRed), 4);
}

// Builds a row model with the given number of members. Its own figures give a power share of
// 4.5678 / 9, about 0.51, and an energy share of 0.75 / 1.5 = 0.5. With no members the disclosure
// flag is still set.
ProcessRowModel safariModel(std::size_t members) {
    ProcessRowModel model;
    model.process = drain(-12, "/usr/lib/firefox/firefox", 4.5678, std::string("Firefox"));
    model.totalWh = 0.75;
    model.maxWh = 1.5;
    model.maxW = 9;
    for (std::size_t i = 0; i < members; ++i) {
        // Member 0 draws the most with 2.2 W, so it leads a list sorted by power. The others
        // repeat 0.1 to 0.6 W with a zero at every seventh, for example members 7 and 14, which
        // gives plenty of ties.
        model.subprocesses.push_back(drain(
            2000 + static_cast<std::int64_t>(i), "/usr/lib/firefox/firefox-bin",
            i == 0 ? 2.2 : 0.1 * static_cast<double>(i % 7), "Web Content " + std::to_string(i)));
    }
    model.showsSubprocessDisclosure = true;
    model.showKillButton = true;
    return model;
}

TEST(ProcessRow, HelperFunctions) {
    std::vector<ProcessDrain> members = {drain(1, "a", 1), drain(2, "b", 3), drain(3, "c", 1),
                                         drain(4, "d", std::numeric_limits<double>::quiet_NaN()),
                                         drain(5, "e", 3)};
    const auto sorted = sortedSubprocesses(members);
    std::vector<std::int64_t> pids;
    for (const auto& p : sorted) {
        pids.push_back(p.pid);
    }
    // Highest power first: 2 and 5 with 3 W, then 1 and 3 with 1 W, each pair in its given order.
    // The NaN goes last; compared naively it would break the ordering that a sort relies on.
    EXPECT_EQ(pids, (std::vector<std::int64_t>{2, 5, 1, 3, 4}));
    // The NaN member is passed over and does not spoil the maximum.
    EXPECT_DOUBLE_EQ(subprocessMaxW(members), 3);
    EXPECT_DOUBLE_EQ(subprocessMaxW({}), 0);
    // Negative figures are floored at 0, the same result as for an empty list, so the maximum
    // can't turn a bar's share around.
    EXPECT_DOUBLE_EQ(subprocessMaxW({drain(1, "a", -2)}), 0);
    EXPECT_EQ(groupCountText(1), "2 processes combined");
}

TEST(ProcessRow, RendersNameFiguresAndBars) {
    Icons icons;
    ProcessRowModel model = safariModel(3);
    model.isHovered = false;
    ProcessRow row(model, {}, nullptr, &icons.resolver);
    layOut(row, 440);
    const QImage image = render(row);
    savePng(render(row, 2), QStringLiteral("process-row"));
    // The card's fill, the orange power bar about half full and the green energy bar.
    EXPECT_TRUE(near(pixelAt(image, 200, 8), Palette::surfaceElevated(), 3));
    // The area starts at x = 54, to the right of the icon, so the icon's colours can't be counted
    // as part of a bar.
    EXPECT_GT(countPixels(image, QRect(54, 0, 330, row.height()), isOrange), 100);
    EXPECT_GT(countPixels(image, QRect(54, 0, 330, row.height()), isGreen), 100);
    EXPECT_NEAR(row.powerFraction(), 4.5678 / 9, 1e-9);
    EXPECT_DOUBLE_EQ(row.energyFraction(), 0.5);
    // The icon square holds the drawn letter of the metadata process.
    EXPECT_GT(countPixels(image, QRect(12, 12, 28, 28), isBright), 4);
}

TEST(ProcessRow, ALongNameIsElidedWithinTheCard) {
    Icons icons;
    ProcessRowModel model;
    model.process = drain(5, "/opt/very/long/path/" + std::string(120, 'x'), 1.25,
                          "An application with an exceedingly long name that never ends at all");
    ProcessRow row(model, {}, nullptr, &icons.resolver);
    layOut(row, 360);
    const QImage image = render(row, 2);
    savePng(image, QStringLiteral("process-row-long-name"));
    const auto lines = row.findChildren<TextLine*>();
    bool elided = false;
    for (const TextLine* line : lines) {
        // Each text must end at least 10 pixels before the row's right edge, that is at 350 or
        // less for a width of 360.
        EXPECT_LE(line->geometry().right(), row.width() - 10) << line->text().toStdString();
        elided = elided || line->isElided();
    }
    EXPECT_TRUE(elided);
    // A long name must not widen the row beyond the width it was laid out at.
    EXPECT_EQ(row.width(), 360);
}

TEST(ProcessRow, TapOpensTwentyMembersThenShowAllThenCollapseResets) {
    Icons icons;
    // One more than the 20 members listed at first, the smallest number that brings up the button.
    ProcessRow row(safariModel(21), {}, nullptr, &icons.resolver);
    layOut(row, 440);
    EXPECT_TRUE(row.listedSubprocessIDs().empty());
    const int closedHeight = row.height();
    row.tap();
    // The height changes during the animation, so measuring before it ends would give a value in
    // between.
    ASSERT_TRUE(uitest::waitFor([&] { return !row.isAnimating(); }));
    EXPECT_EQ(row.listedSubprocessIDs().size(), 20u);
    // The ID joins pid and path. Member 0 comes first because it draws the most power.
    EXPECT_EQ(row.listedSubprocessIDs().front(), "2000-/usr/lib/firefox/firefox-bin");
    EXPECT_EQ(row.showAllButtonText(), QStringLiteral("Show all 21 processes"));
    // The row has to be laid out again, as the list has changed the height it asks for.
    layOut(row, 440);
    EXPECT_GT(row.height(), closedHeight);
    savePng(render(row, 2), QStringLiteral("process-row-expanded"));
    row.toggleShowAll();
    EXPECT_EQ(row.listedSubprocessIDs().size(), 21u);
    EXPECT_TRUE(row.listIsScrollable());
    EXPECT_EQ(row.showAllButtonText(), QStringLiteral("Show less"));
    layOut(row, 440);
    savePng(render(row, 2), QStringLiteral("process-row-show-all"));
    row.tap();
    ASSERT_TRUE(uitest::waitFor([&] { return !row.isAnimating(); }));
    EXPECT_FALSE(row.isExpanded());
    EXPECT_FALSE(row.showsAllSubprocesses());
    row.tap();
    ASSERT_TRUE(uitest::waitFor([&] { return !row.isAnimating(); }));
    // The list was open in full before the collapse. Getting 20 and not 21 shows that closing also
    // forgot the "show all" choice.
    EXPECT_EQ(row.listedSubprocessIDs().size(), 20u);
}

TEST(ProcessRow, TwentyMembersNeedNoButtonAndNoDisclosureMeansNoTap) {
    Icons icons;
    ProcessRow row(safariModel(20), {}, nullptr, &icons.resolver);
    row.tap();
    // Read right after the tap, without waiting: the list is filled at once, even if the row is
    // still opening.
    EXPECT_EQ(row.listedSubprocessIDs().size(), 20u);
    EXPECT_TRUE(row.showAllButtonText().isEmpty());

    ProcessRowModel model = safariModel(2);
    model.showsSubprocessDisclosure = false;
    ProcessRow plain(model, {}, nullptr, &icons.resolver);
    plain.tap();
    // The model has two members, so it is the missing disclosure flag and not an empty list that
    // keeps the row closed.
    EXPECT_FALSE(plain.isExpanded());
}

TEST(ProcessRow, HoverAndTerminateGoBackThroughTheCallbacks) {
    Icons icons;
    std::vector<bool> hovers;
    int terminations = 0;
    ProcessRow row(safariModel(0),
                   {[&](bool hovered) { hovers.push_back(hovered); }, [&] { ++terminations; }},
                   nullptr, &icons.resolver);
    // Sent directly to the row, so the test does not depend on where the real pointer happens to
    // be.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(&row, &enter);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&row, &leave);
    EXPECT_EQ(hovers, (std::vector<bool>{true, false}));
    row.findChild<ProcessTerminateButton*>()->click();
    EXPECT_EQ(terminations, 1);

    ProcessRowModel busy = safariModel(0);
    // The flag reaches the button as its busy state, so the second click leaves the count at 1.
    busy.isTerminating = true;
    row.setModel(busy);
    row.findChild<ProcessTerminateButton*>()->click();
    EXPECT_EQ(terminations, 1);
    // Without callbacks the events are no-ops.
    ProcessRow silent(safariModel(0), {}, nullptr, &icons.resolver);
    // The click must not call an empty std::function, which would throw.
    silent.findChild<ProcessTerminateButton*>()->click();
}

TEST(ProcessRow, HoveredCardHasABrighterOutline) {
    Icons icons;
    ProcessRowModel model = safariModel(0);
    model.isHovered = true;
    ProcessRow row(model, {}, nullptr, &icons.resolver);
    layOut(row, 440);
    const QImage image = render(row);
    savePng(render(row, 2), QStringLiteral("process-row-hovered"));
    // Row 0 of the image is the card's outline; the fill colour serves as the yardstick.
    EXPECT_GT(pixelAt(image, 200, 0).lightness(), Palette::surfaceElevated().lightness() + 20);
}

// Counts the paint events of a widget and of its texts and bars (the icon arrives when it
// likes).
class PaintCounter final : public QObject {
public:
    // Filters go onto the texts and bars that exist now; children created later are not counted.
    // Qt drops the filters when the counter is destroyed, so a counter may live in a smaller scope
    // than the widget.
    explicit PaintCounter(QWidget& widget) {
        widget.installEventFilter(this);
        for (auto* child : widget.findChildren<TextLine*>()) {
            child->installEventFilter(this);
        }
        for (auto* child : widget.findChildren<ShareBar*>()) {
            child->installEventFilter(this);
        }
    }
    int card = 0;
    int children = 0;
    // Set this right after construction. While it is null, the widget's own paints are counted as
    // its children's.
    QObject* watched = nullptr;

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            (object == watched ? card : children) += 1;
        }
        // The event goes on to the widget, so counting does not stop it from being painted.
        return false;
    }
};

// The row drawn without its icon, which may still be on its way.
QImage withoutIcon(ProcessRow& row) {
    QImage image = render(row);
    QPainter painter(&image);
    // Source mode replaces the pixels. With the default mode, filling with a transparent colour
    // would change nothing and leave the icon in.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(QRect(10, 10, 32, 32), Qt::transparent);
    return image;
}

TEST(ProcessRow, AnUnchangedRefreshRepaintsNothingAndANewFigureItsOwnLine) {
    Icons icons;
    ProcessRowModel model = safariModel(2);
    ProcessRow row(model, {}, nullptr, &icons.resolver);
    const auto settle = [] {
        // Handling one event may post others, such as a layout request that leads to a paint, so a
        // single round could stop too early.
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    };
    row.resize(440, row.sizeHint().height());
    row.show();
    ASSERT_TRUE(uitest::waitFor([&] { return row.isVisible(); }));
    // Until nothing more is painted for a while: the icon, resolved in the background, may
    // repaint the row once after it is shown, later on a loaded machine.
    {
        PaintCounter warmUp(row);
        warmUp.watched = &row;
        // Five rounds in a row without a paint end the wait, and a single paint starts the count
        // again. The cap of 300 rounds with 10 ms of sleep each keeps a restless row from hanging
        // the test.
        int quietRounds = 0;
        for (int i = 0; i < 300 && quietRounds < 5; ++i) {
            const int before = warmUp.card + warmUp.children;
            settle();
            QThread::msleep(10);
            settle();
            quietRounds = warmUp.card + warmUp.children == before ? quietRounds + 1 : 0;
        }
    }
    // A new counter starts from zero, so the paints of the warm-up don't count against the
    // unchanged refresh.
    PaintCounter paints(row);
    paints.watched = &row;
    row.setModel(model);
    settle();
    EXPECT_EQ(paints.card + paints.children, 0);

    // A new power figure repaints its text and bar, which show through the card beneath them.
    model.process.drainW = 3.25;
    row.setModel(model);
    settle();
    EXPECT_GT(paints.children, 0);
    // A row built from the new model serves as the reference: the partly repainted row must end up
    // with the same pixels, with nothing left of the old figure.
    ProcessRow fresh(model, {}, nullptr, &icons.resolver);
    fresh.resize(row.size());
    fresh.show();
    settle();
    EXPECT_EQ(withoutIcon(row), withoutIcon(fresh));

    // The hover changes the card itself.
    model.isHovered = true;
    // Only the card's count is cleared, since the check below reads no other.
    paints.card = 0;
    row.setModel(model);
    settle();
    EXPECT_GT(paints.card, 0);
    ProcessRow hovered(model, {}, nullptr, &icons.resolver);
    hovered.resize(row.size());
    hovered.show();
    settle();
    EXPECT_EQ(withoutIcon(row), withoutIcon(hovered));
}

TEST(HiddenRow, TitlesAndSubtitlesPerKind) {
    // A dotted service name is cut to its last part, but "..." has no part with text in it and
    // stays whole. The suffix .service is dropped first, so "cups.service" gives "cups" and not
    // "service".
    EXPECT_EQ(hiddenDrainDisplayTitle({HiddenDrainKind::launchdService, "sync.worker", 0}),
              "worker");
    EXPECT_EQ(hiddenDrainDisplayTitle({HiddenDrainKind::launchdService, "...", 0}), "...");
    EXPECT_EQ(hiddenDrainDisplayTitle({HiddenDrainKind::launchdService, "cups.service", 0}),
              "cups");
    EXPECT_EQ(hiddenDrainDisplayTitle({HiddenDrainKind::launchdService, "getty@tty1.service", 0}),
              "getty@tty1");
    // Container names are left alone: the dot rule would turn "db.v2" into "v2".
    EXPECT_EQ(hiddenDrainDisplayTitle({HiddenDrainKind::dockerContainer, "db.v2", 0}), "db.v2");
    EXPECT_EQ(hiddenKindStyle({HiddenDrainKind::launchdService, "sync.worker", 0}).subtitle,
              "systemd · sync.worker");
    EXPECT_EQ(hiddenKindStyle({HiddenDrainKind::launchdService, "cups.service", 0}).subtitle,
              "systemd · cups.service");
    // The subtitle is fixed and does not include the tunnel's name.
    EXPECT_EQ(hiddenKindStyle({HiddenDrainKind::cloudflaredTunnel, "t", 0}).subtitle,
              "Cloudflare tunnel");

    // A user's service reads as the service, and its subtitle says whose it is.
    const HiddenDrain system{HiddenDrainKind::launchdService, "dbus.service", 0};
    const HiddenDrain root{HiddenDrainKind::launchdService, "user@0.service/dbus.service", 0};
    // The user number lies above the signed 32-bit range but within the unsigned one, so it must
    // not turn negative on the way to the subtitle.
    const HiddenDrain unknown{HiddenDrainKind::launchdService,
                              "user@4000000000.service/pipewire.service", 0};
    EXPECT_EQ(hiddenDrainDisplayTitle(system), "dbus");
    EXPECT_EQ(hiddenDrainDisplayTitle(root), "dbus");
    EXPECT_EQ(hiddenDrainDisplayTitle(unknown), "pipewire");
    EXPECT_EQ(hiddenKindStyle(system).subtitle, "systemd · dbus.service");
    // User 0 is shown by name. A number without a known account, as in the next check, is shown as
    // it is.
    EXPECT_EQ(hiddenKindStyle(root).subtitle, "systemd · user root · dbus.service");
    EXPECT_EQ(hiddenKindStyle(unknown).subtitle, "systemd · user 4000000000 · pipewire.service");
}

TEST(HiddenRow, RendersTileTextsAndBars) {
    HiddenRow row({HiddenDrainKind::dockerContainer, "postgres-primary", 1.234}, 0.5, 2, 2);
    layOut(row, 440);
    const QImage image = render(row);
    savePng(render(row, 2), QStringLiteral("hidden-row-docker"));
    EXPECT_EQ(row.titleText(), QStringLiteral("postgres-primary"));
    // Power is rounded to two decimals, so 1.234 gives 1.23. The energy of 0.5 Wh is below one and
    // is shown as 500.0 mWh.
    EXPECT_EQ(row.powerText(), QStringLiteral("1.23 W"));
    EXPECT_EQ(row.energyText(), QStringLiteral("500.0 mWh"));
    EXPECT_EQ(row.subtitleText(), QStringLiteral("Docker container"));
    // The orange tile at the leading edge, with the white symbol in it.
    EXPECT_TRUE(isOrange(pixelAt(image, 14, row.height() / 2.0)));
    // Counts bright pixels around the row's middle, because the exact shape of the symbol is not
    // fixed here.
    EXPECT_GT(countPixels(image, QRect(18, row.height() / 2 - 8, 16, 16), isBright), 10);
    EXPECT_GT(countPixels(image, QRect(54, 0, 370, row.height()), isGreen), 60);

    HiddenRow service({HiddenDrainKind::launchdService, "sync-worker.service", 0.004}, std::nullopt,
                      1, 0);
    layOut(service, 440);
    savePng(render(service, 2), QStringLiteral("hidden-row-service"));
    EXPECT_EQ(service.titleText(), QStringLiteral("sync-worker"));
    EXPECT_EQ(service.powerText(), QStringLiteral("0.00 W"));
    // No energy figure at all leaves the text empty, which differs from showing a zero.
    EXPECT_TRUE(service.energyText().isEmpty());
    // With a maximum of 0 the share must come out as exactly 0, not as infinity or NaN from the
    // division.
    EXPECT_DOUBLE_EQ(service.powerFraction(), 0);
    EXPECT_DOUBLE_EQ(service.energyFraction(), 0);

    // A user's own service says whose it is, beside the system's of the same name.
    HiddenRow userService({HiddenDrainKind::launchdService, "user@0.service/dbus.service", 0.42},
                          0.2, 1, 1);
    layOut(userService, 440);
    savePng(render(userService, 2), QStringLiteral("hidden-row-user-service"));
    // The title matches that of the system's service, so only the subtitle tells the two rows
    // apart.
    EXPECT_EQ(userService.titleText(), QStringLiteral("dbus"));
    EXPECT_EQ(userService.subtitleText(), QStringLiteral("systemd · user root · dbus.service"));
}

TEST(TrackerPanel, HeaderOnlyWithATitle) {
    auto* content = new TextLine(QStringLiteral("Body"), QFont(), Palette::textPrimary());
    TrackerPanel iconOnly(std::nullopt, QStringLiteral("bolt.fill"), std::nullopt, content);
    // An icon without a title is not enough for a header, and the content then starts right at the
    // padding.
    EXPECT_FALSE(iconOnly.hasHeader());
    layOut(iconOnly);
    EXPECT_EQ(content->geometry().top(), TrackerPanel::padding);

    auto* body = new TextLine(QStringLiteral("Body"), QFont(), Palette::textPrimary());
    TrackerPanel titled(QStringLiteral("TOP PROCESSES"), QStringLiteral("bolt.fill"), std::nullopt,
                        body);
    EXPECT_TRUE(titled.hasHeader());
    // No icon colour was given, so the header falls back to the secondary text colour.
    EXPECT_EQ(titled.headerIconColour(), Palette::textSecondary());
    layOut(titled, 300);
    const QImage image = render(titled);
    savePng(render(titled, 2), QStringLiteral("tracker-panel"));
    // A point 6 pixels above the bottom edge lies below the content, where the plain card fill
    // shows.
    EXPECT_TRUE(near(pixelAt(image, 150, titled.height() - 6), Palette::surfaceElevated(), 3));
    EXPECT_GT(countPixels(image, QRect(12, 8, 200, 18), isBright), 10);
}

TEST(AppBackground, IsDarkAndLighterTowardsTheTopLeft) {
    AppBackground background;
    background.resize(360, 240);
    const QImage image = render(background, 1, false);
    savePng(render(background, 2, false), QStringLiteral("app-background"));
    const QColor topLeft = pixelAt(image, 2, 2);
    const QColor bottom = pixelAt(image, 180, 238);
    // The bottom must be dark in itself, and the corner lighter than that by a margin, so a flat
    // fill would fail.
    EXPECT_LT(bottom.lightness(), 80);
    EXPECT_GT(topLeft.lightness(), bottom.lightness() + 8);
    // The background has to be opaque, or whatever lies behind the window would show through.
    EXPECT_EQ(topLeft.alpha(), 255);
}

TEST(BatteryGauge, LevelColoursFillAndLabels) {
    // The limits belong to the lower band: exactly 50 is still amber and exactly 20 still coral.
    // Charging overrides the level, so even 5 is green.
    EXPECT_EQ(batteryGaugeLevelColour(50, false), Palette::amber());
    EXPECT_EQ(batteryGaugeLevelColour(50.1, false), Palette::green());
    EXPECT_EQ(batteryGaugeLevelColour(20, false), Palette::coral());
    EXPECT_EQ(batteryGaugeLevelColour(20.5, false), Palette::amber());
    EXPECT_EQ(batteryGaugeLevelColour(5, true), Palette::green());
    // The share is clamped to 0 to 1, and NaN counts as empty, so the arc never gets an angle it
    // can't draw.
    EXPECT_DOUBLE_EQ(batteryGaugeFillFraction(120), 1);
    EXPECT_DOUBLE_EQ(batteryGaugeFillFraction(-3), 0);
    EXPECT_DOUBLE_EQ(batteryGaugeFillFraction(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_DOUBLE_EQ(batteryGaugeFillFraction(50), 0.5);
    // Charging wins over mains power, as both flags are true here.
    EXPECT_EQ(batteryGaugeSourceLabel(true, true), QStringLiteral("Charging"));
    EXPECT_EQ(batteryGaugeSourceLabel(false, true), QStringLiteral("AC Power"));
    EXPECT_EQ(batteryGaugeSourceLabel(false, false), QStringLiteral("On Battery"));
}

TEST(BatteryGauge, RendersTheArcFromTheTopClockwise) {
    BatteryGauge gauge(50, false, false);
    layOut(gauge);
    EXPECT_EQ(gauge.width(), BatteryGauge::ringSide);
    const QImage image = render(gauge);
    savePng(render(gauge, 2), QStringLiteral("battery-gauge-50"));
    const double cx = gauge.width() / 2.0;
    // Half full: the right half is amber, the left half only the pale track.
    EXPECT_TRUE(near(pixelAt(image, cx + 38, 42), Palette::amber(), 12));
    EXPECT_FALSE(near(pixelAt(image, cx - 38, 42), Palette::amber(), 40));
    EXPECT_GT(countPixels(image, QRect(20, 30, 44, 24), isBright), 20);

    // A negative level is clamped to 0 and must leave no trace of the arc at the point that was
    // amber above. Both gauges have the same width, so cx still fits.
    BatteryGauge empty(-3, false, true);
    layOut(empty);
    const QImage emptyImage = render(empty);
    EXPECT_FALSE(near(pixelAt(emptyImage, cx + 38, 42), Palette::coral(), 40));
}

TEST(BatteryGauge, ChargingPulsesFromTheStartAndSettlesWhenItStops) {
    QWidget window;
    auto* gauge = new BatteryGauge(5, true, true, &window);
    // Before the window is shown the gauge stands at full opacity; the pulse is running once it is
    // visible.
    EXPECT_DOUBLE_EQ(gauge->pulseOpacity(), 1.0);
    window.show();
    EXPECT_TRUE(gauge->isPulsing());
    layOut(*gauge);
    savePng(render(*gauge, 2), QStringLiteral("battery-gauge-charging"));
    gauge->setValues(5, false, true);
    EXPECT_FALSE(gauge->isPulsing());
    // The opacity takes some time to return, hence the wait. Comparing with == is sound only
    // because the pulse has to end on exactly 1.0 and not near it.
    ASSERT_TRUE(uitest::waitFor([&] { return gauge->pulseOpacity() == 1.0; }));

    QWidget other;
    auto* idle = new BatteryGauge(80, false, false, &other);
    other.show();
    EXPECT_FALSE(idle->isPulsing());
    // This gauge is already visible, so the pulse has to start from the new values and not from a
    // show event.
    idle->setValues(80, true, true);
    EXPECT_TRUE(idle->isPulsing());
}

TEST(SourceStatusChip, StatesAndDot) {
    // Loading gives "Fetching..." and being active gives "Active"; the caller's own text is used
    // when neither flag is set.
    EXPECT_EQ(sourceStatusText(false, true, QStringLiteral("Off")), QStringLiteral("Fetching..."));
    EXPECT_EQ(sourceStatusText(true, false, QStringLiteral("Off")), QStringLiteral("Active"));
    EXPECT_EQ(sourceStatusText(false, false, QStringLiteral("Off")), QStringLiteral("Off"));

    SourceStatusChip active(QStringLiteral("Battery"), true);
    layOut(active);
    const QImage image = render(active);
    savePng(render(active, 2), QStringLiteral("source-chip-active"));
    EXPECT_EQ(active.stateText(), QStringLiteral("Active"));
    EXPECT_EQ(active.dotColour(), Palette::green());
    EXPECT_TRUE(near(pixelAt(image, 14, active.height() / 2.0), Palette::green(), 20));

    SourceStatusChip off(QStringLiteral("Energy counters"), false);
    layOut(off);
    savePng(render(off, 2), QStringLiteral("source-chip-unavailable"));
    // No text was passed for the inactive state, so this is the default one.
    EXPECT_EQ(off.stateText(), QStringLiteral("Unavailable"));
    EXPECT_EQ(off.dotColour(), Palette::coral());

    SourceStatusChip loading(QStringLiteral("Processes"), false, true);
    layOut(loading);
    savePng(render(loading, 2), QStringLiteral("source-chip-loading"));
    EXPECT_EQ(loading.stateText(), QStringLiteral("Fetching..."));
    // An invalid colour is how a loading chip says that it has no dot to show.
    EXPECT_FALSE(loading.dotColour().isValid());
}

TEST(ProcessIconView, PlaceholderForAMissingIconAndRoundedCorners) {
    Icons icons;
    // The fake platform knows no such file, so the view stays on its placeholder however long it
    // waits.
    ProcessIconView view(drain(3, "/nowhere/zed", 0), 32, nullptr, &icons.resolver);
    layOut(view);
    EXPECT_EQ(view.size(), QSize(32, 32));
    EXPECT_TRUE(view.showsPlaceholder());
    const QImage image = render(view, 1, false);
    savePng(render(view, 2, false), QStringLiteral("icon-view-placeholder"));
    // The corner pixel is cut away by the rounding and has to be fully transparent, not filled
    // with a background.
    EXPECT_EQ(pixelAt(image, 0, 0).alpha(), 0);
    // The colour follows from the last part of the path, "zed". The point near the left edge
    // avoids the letter in the middle.
    EXPECT_TRUE(near(pixelAt(image, 6, 16), ProcessIconProvider::letterColour("zed"), 10));
}

} // namespace
} // namespace voltaro
