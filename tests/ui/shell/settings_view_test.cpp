/*
 * Runs the settings view against a store that keeps its values in a temporary INI file, and checks
 * the traffic both ways: clicks on the view must reach the store, and changes in the store must
 * reach the view. The fixture owns the notification center that the stores post to, and counts the
 * display and interval posts, so a test can tell a stored change from one that was refused or
 * repeated. Other tests read pixels of the preview glyph, or measure widgets inside the view or
 * its scrolling window. Those that measure or draw first show the view and lay it out.
 */
#include "platform/notification_center.h"
#include "ui/components/palette.h"
#include "ui/components/status_bar_image_renderer.h"
#include "ui/shell/app_settings_store.h"
#include "ui/shell/settings_view.h"
#include "ui/support/ui_test_support.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace voltaro {
namespace {

using uitest::render;
using uitest::savePng;

class SettingsViewTest : public ::testing::Test {
protected:
    // Subscribes before a test can build a store, so the counters take in every post from the
    // first one on. A post made through another center would not be counted.
    SettingsViewTest() {
        posts_[0] = center_.observe(AppSettingsStore::toolbarDisplaySettingsChanged,
                                    [this](const Notification&) { ++displayPosts; });
        posts_[1] = center_.observe(AppSettingsStore::appleSiliconPollingIntervalChanged,
                                    [this](const Notification&) { ++intervalPosts; });
    }
    // The INI file does not exist at first, since each test has a fixture and folder of its own,
    // so a new store begins with its default values. The store uses the fixture's center and must
    // not outlive the fixture.
    std::unique_ptr<AppSettingsStore> makeStore() {
        return std::make_unique<AppSettingsStore>(
            std::make_unique<QSettings>(dir_.filePath("s.conf"), QSettings::IniFormat), center_);
    }
    // Sends a left press and release at the middle of the segment. sendEvent delivers at once, so
    // the result can be checked on the next line. The release names the left button but has no
    // button held, which is how Qt describes a button that has just gone up.
    void chooseSegment(SegmentedControl& picker, int index) {
        const QPointF at = picker.segmentRect(index).center();
        QMouseEvent press(QEvent::MouseButtonPress, at, picker.mapToGlobal(at), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&picker, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, at, picker.mapToGlobal(at), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(&picker, &release);
    }

    // Lets a test body build a store of its own on the counted center, which is private to the
    // fixture.
    NotificationCenter& center() { return center_; }

    int displayPosts = 0;
    int intervalPosts = 0;

private:
    QTemporaryDir dir_;
    NotificationCenter center_;
    // Declared last and so destroyed first: the connections go while the center they came from
    // still exists.
    ScopedConnection posts_[2];
};

TEST_F(SettingsViewTest, LaysOutAtItsFixedSizeAndShowsTheStoredValues) {
    auto store = makeStore();
    SettingsView view(*store);
    view.show();
    uitest::layOut(view);
    EXPECT_EQ(view.size(), QSize(380, 520));
    savePng(render(view, 2, false), QStringLiteral("settings"));
    EXPECT_TRUE(view.percentageToggle()->isChecked());
    EXPECT_TRUE(view.colorsToggle()->isChecked());
    EXPECT_TRUE(view.wattsToggle()->isChecked());
    EXPECT_EQ(view.intervalPicker()->selectedIndex(), 0); // 1 s
    EXPECT_FALSE(view.showsPreviewUnavailable());
    // Every label fits: nothing is cut off at the window's width.
    for (auto* label : view.findChildren<QLabel*>()) {
        if (label->isVisible() && !label->wordWrap()) {
            EXPECT_LE(label->sizeHint().width(), label->width()) << label->text().toStdString();
        }
        // A label's own position is relative to its parent, so it is mapped to the view before the
        // comparison.
        EXPECT_TRUE(view.rect().contains(QRect(label->mapTo(&view, QPoint(0, 0)), label->size())))
            << label->text().toStdString();
    }
}

TEST_F(SettingsViewTest, TogglesWriteThroughTheStoreAndRedrawThePreview) {
    auto store = makeStore();
    SettingsView view(*store);
    view.show();
    uitest::layOut(view);
    // Taken before the click, to show below that switching the watts off does not resize the
    // glyph.
    const QSizeF glyph = view.previewImage().deviceIndependentSize();
    EXPECT_EQ(view.previewToolTip(), QStringLiteral("Voltaro: 80% · 11.3W"));
    view.wattsToggle()->click();
    EXPECT_FALSE(store->toolbarDisplay().showWatts);
    EXPECT_EQ(displayPosts, 1);
    EXPECT_FALSE(view.wattsToggle()->isChecked());
    // The panel shows the glyph alone: the watts leave its tooltip, the glyph stays as it was.
    EXPECT_EQ(view.previewToolTip(), QStringLiteral("Voltaro: 80%"));
    EXPECT_EQ(view.previewImage().deviceIndependentSize(), glyph);
    // The condition is never true, so this only lets time pass before the picture is taken.
    uitest::waitFor([&] { return false; }, 50);
    savePng(render(view, 2, false), QStringLiteral("settings-watts-off"));

    view.colorsToggle()->click();
    // The fields are percentage, colours and watts, in that order: both clicks have taken effect
    // and the percentage is untouched.
    EXPECT_EQ(store->toolbarDisplay(), (ToolbarDisplaySettings{true, false, false}));
    EXPECT_EQ(displayPosts, 2);

    // A change made elsewhere shows at once.
    store->updateToolbarDisplay({false, true, true});
    EXPECT_FALSE(view.percentageToggle()->isChecked());
    EXPECT_TRUE(view.wattsToggle()->isChecked());
}

TEST_F(SettingsViewTest, ThePreviewFollowsTheLowPowerModeAtEveryDrawing) {
    auto store = makeStore();
    bool lowPower = false;
    // Captured by reference, so the view asks for the current value of the flag and not the one it
    // had at construction.
    SettingsView view(*store, [&lowPower] { return lowPower; });
    view.show();
    uitest::layOut(view);
    // The level fill's colour, in the glyph's middle (80 % full).
    const auto fill = [&view] {
        const QImage& image = view.previewImage();
        // At 35 % of the width the sample lies left of the 80 % level, so it meets the fill and
        // not the empty part.
        return image.pixelColor(static_cast<int>(image.width() * 0.35), image.height() / 2);
    };
    EXPECT_TRUE(uitest::near(fill(), SystemColors::green(), 40)) << fill().name().toStdString();
    // Changing the flag alone tells the view nothing. The update below turns the watts off, which
    // differs from the stored values, and so brings the redraw.
    lowPower = true;
    store->updateToolbarDisplay({true, true, false}); // any redraw reads the state afresh
    EXPECT_TRUE(uitest::near(fill(), StatusBarImageRenderer::statusColor({}, true), 40))
        << fill().name().toStdString();
    savePng(render(view, 2, false), QStringLiteral("settings-low-power"));
}

// The preview shows what the panel shows: the glyph drawn for the panel's look (with colours off,
// light on a dark panel and dark on a light one), on the panel's colour.
TEST_F(SettingsViewTest, ThePreviewShowsTheGlyphAsThePanelShowsIt) {
    auto store = makeStore();
    store->updateToolbarDisplay({true, false, true}); // colours off
    SettingsView view(*store);
    QPalette panel;
    // The palette is read through the reference at each drawing. Changing it in the loop sends no
    // signal, hence the explicit refresh there.
    view.setPanelAppearance([&panel] { return panel; });
    view.show();
    uitest::layOut(view);
    const struct {
        QColor window;
        bool lightGlyph;
        const char* name;
    } cases[] = {
        {QColor(45, 50, 62), true, "settings-preview-dark-panel"},
        {QColor(236, 236, 234), false, "settings-preview-light-panel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        panel.setColor(QPalette::Window, c.window);
        view.refresh();
        uitest::layOut(view);
        const QImage picture = render(view, 2, false);
        savePng(picture, QString::fromLatin1(c.name));
        // The glyph's own pixels: light or dark, never the other.
        const QImage& glyph = view.previewImage();
        int light = 0;
        int dark = 0;
        for (int y = 0; y < glyph.height(); ++y) {
            for (int x = 0; x < glyph.width(); ++x) {
                const QColor p = glyph.pixelColor(x, y);
                // Only nearly opaque pixels count, because the colour of a faint edge pixel says
                // little. A lightness from 50 to 200 counts as neither light nor dark.
                if (p.alpha() > 200) {
                    light += p.lightness() > 200 ? 1 : 0;
                    dark += p.lightness() < 50 ? 1 : 0;
                }
            }
        }
        EXPECT_GT(c.lightGlyph ? light : dark, 100);
        EXPECT_EQ(c.lightGlyph ? dark : light, 0);
        // Behind the glyph, the panel's colour: find the patch in the picture.
        const int patch = uitest::countPixels(
            picture, view.rect(), [&](const QColor& p) { return uitest::near(p, c.window, 3); });
        EXPECT_GT(patch, 200);
    }
}

TEST_F(SettingsViewTest, SaysWhatThePanelShowsInThisPlatformsWords) {
    auto store = makeStore();
    SettingsView view(*store);
    QStringList texts;
    for (auto* label : view.findChildren<QLabel*>()) {
        texts << label->text();
    }
    // The toggles carry their own text and are gathered apart from the labels. The view is never
    // shown here, so texts that would be hidden are searched too.
    for (auto* toggle : view.findChildren<SettingsToggle*>()) {
        texts << toggle->text();
    }
    for (const QString& text : texts) {
        // The search is case-sensitive, so both spellings of the menu bar are listed.
        for (const char* word : {"Apple", "menu bar", "Menu Bar", "System Settings"}) {
            EXPECT_FALSE(text.contains(QLatin1String(word))) << text.toStdString();
        }
    }
    // The two switches that change only the tooltip say so.
    EXPECT_TRUE(view.percentageToggle()->text().contains(QStringLiteral("Tooltip")));
    EXPECT_TRUE(view.wattsToggle()->text().contains(QStringLiteral("Tooltip")));
}

TEST_F(SettingsViewTest, AToggleThatIsNotSavedFlipsBackAndSaysWhy) {
    QTemporaryDir dir;
    // A plain file takes the name of the folder the settings file needs. The folder cannot be
    // made, so saving fails whatever rights the user running the test has.
    QFile blocker(dir.filePath(QStringLiteral("Voltaro")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    AppSettingsStore store(
        std::make_unique<QSettings>(dir.filePath(QStringLiteral("Voltaro/Voltaro.conf")),
                                    QSettings::IniFormat),
        center());
    SettingsView view(store);
    view.show();
    uitest::layOut(view);
    EXPECT_TRUE(view.saveErrorText().isEmpty());
    view.wattsToggle()->click();
    // The click had switched it off; after the failed save the view is back at the stored value,
    // and no post went out.
    EXPECT_TRUE(view.wattsToggle()->isChecked());
    EXPECT_TRUE(store.toolbarDisplay().showWatts);
    EXPECT_EQ(displayPosts, 0);
    EXPECT_TRUE(view.saveErrorText().startsWith(QStringLiteral("Couldn't save the setting")))
        << view.saveErrorText().toStdString();
    // Laid out again because the error text now takes up room.
    uitest::layOut(view);
    savePng(render(view, 2, false), QStringLiteral("settings-save-failed"));
    // Still everything inside the window.
    for (auto* label : view.findChildren<QLabel*>()) {
        EXPECT_TRUE(view.rect().contains(QRect(label->mapTo(&view, QPoint(0, 0)), label->size())))
            << label->text().toStdString();
    }

    // With the blocking file gone the folder can be made, so the same click now succeeds and
    // clears the error.
    ASSERT_TRUE(QFile::remove(dir.filePath(QStringLiteral("Voltaro"))));
    view.wattsToggle()->click();
    EXPECT_FALSE(view.wattsToggle()->isChecked());
    EXPECT_TRUE(view.saveErrorText().isEmpty());
}

TEST_F(SettingsViewTest, IntervalSegmentsStoreTheirSecondsOnce) {
    auto store = makeStore();
    SettingsView view(*store);
    view.show();
    uitest::layOut(view);
    // Segments count from 0: index 0 is 1 s, index 2 is 5 s and index 5, the last, is 60 s.
    chooseSegment(*view.intervalPicker(), 5); // "1m"
    EXPECT_EQ(store->appleSiliconPollingInterval(), 60.0);
    EXPECT_EQ(intervalPosts, 1);
    EXPECT_EQ(view.intervalPicker()->selectedIndex(), 5);
    chooseSegment(*view.intervalPicker(), 5); // already selected: nothing stored
    EXPECT_EQ(intervalPosts, 1);

    // A stored value that is none of the six leaves no segment selected.
    store->updateAppleSiliconPollingInterval(7);
    EXPECT_FALSE(view.intervalPicker()->selectedIndex().has_value());
    // A click must also work when no segment is selected.
    chooseSegment(*view.intervalPicker(), 2);
    EXPECT_EQ(store->appleSiliconPollingInterval(), 5.0);
    EXPECT_EQ(SettingsView::pollingIntervalOptions().size(), 6u);
}

// On a small or scaled screen the window is no larger than the screen's room, lies inside it,
// and scrolls to every control; where there is room it has the settings' own size.
TEST_F(SettingsViewTest, TheWindowFitsASmallOrScaledScreenAndScrollsToEveryControl) {
    auto store = makeStore();
    for (const auto& screen : uitest::smallScreens()) {
        SCOPED_TRACE(screen.name);
        const QRect area = screen.area();
        SettingsWindow window(*store);
        // Fitted before it is shown, so that it first appears at its final size.
        window.fitInto(area);
        window.show();
        // The frame is measured below, and its size is dependable only once the window is on the
        // screen.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        QCoreApplication::processEvents();
        EXPECT_TRUE(area.contains(window.frameGeometry()));
        SettingsView* view = window.view();
        // The whole width shows; the height is the settings' own where the room has it.
        auto* scroll = qobject_cast<QScrollArea*>(view->parentWidget()->parentWidget());
        // A scroll area keeps its widget inside its viewport, so the area is two parents above the
        // view.
        ASSERT_NE(scroll, nullptr);
        EXPECT_GE(scroll->viewport()->width(), view->width());
        EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
        // The frame's share of the height comes off the room first. With a view of 520, an area
        // 500 high and a frame of 30, the window must be 470 high.
        EXPECT_EQ(window.height(),
                  std::min(view->height(),
                           area.height() - (window.frameGeometry().height() - window.height())));
        if (view->height() > window.height()) {
            EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
        }
        const QImage picture = uitest::onScreen(screen, render(window, screen.scale, false),
                                                window.frameGeometry().topLeft());
        savePng(picture, QStringLiteral("settings-window-on-%1").arg(screen.name));
        // Every control comes into view.
        for (QWidget* control :
             std::initializer_list<QWidget*>{view->percentageToggle(), view->colorsToggle(),
                                             view->wattsToggle(), view->intervalPicker()}) {
            // Margins of 0 scroll just far enough. The control's place is mapped after that, since
            // scrolling moves it.
            scroll->ensureWidgetVisible(control, 0, 0);
            const QRect at(control->mapTo(scroll->viewport(), QPoint(0, 0)), control->size());
            EXPECT_TRUE(scroll->viewport()->rect().contains(at))
                << control->metaObject()->className();
        }
        window.hide();
    }
}

} // namespace
} // namespace voltaro
