// Every text a Linux user can read on the surfaces names this platform: no other platform's
// facilities, no socket paths. The error texts come from the view model (its own tests walk
// those); here the widgets' own words are walked in every state that changes them.

#include "core/executors.h"
#include "platform/notification_center.h"
#include "ui/components/text_line.h"
#include "ui/details/details_status_banner.h"
#include "ui/details/details_window.h"
#include "ui/shell/app_settings_store.h"
#include "ui/shell/helper_install_dialog.h"
#include "ui/shell/menu_popover_view.h"
#include "ui/shell/popover_content.h"
#include "ui/shell/settings_view.h"
#include "ui/support/ui_test_support.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace voltaro {
namespace {

// Everything a widget and its descendants show or say: texts, tooltips, titles, placeholders.
QStringList shownTexts(const QWidget& root) {
    // Visibility is not consulted, so words on a hidden widget are collected as well, and a
    // surface need not be shown before it is walked.
    QStringList texts;
    auto collect = [&texts](const QWidget& widget) {
        texts << widget.toolTip() << widget.windowTitle() << widget.accessibleName();
        // The first matching cast decides what is read. A widget of another class gives just its
        // tooltip, window title and accessible name, so a new text widget needs a branch of its
        // own here for its words to be checked.
        if (const auto* label = qobject_cast<const QLabel*>(&widget)) {
            texts << label->text();
        } else if (const auto* line = qobject_cast<const TextLine*>(&widget)) {
            texts << line->text();
        } else if (const auto* button = qobject_cast<const QAbstractButton*>(&widget)) {
            texts << button->text();
        } else if (const auto* edit = qobject_cast<const QLineEdit*>(&widget)) {
            texts << edit->text() << edit->placeholderText();
        } else if (const auto* plain = qobject_cast<const QPlainTextEdit*>(&widget)) {
            texts << plain->toPlainText();
        }
    };
    collect(root);
    // findChildren searches the whole tree below root but leaves out root itself, which is why
    // root is collected separately first.
    for (const QWidget* child : root.findChildren<QWidget*>()) {
        collect(*child);
    }
    // Widgets without a tooltip, title or name add empty strings; dropping them leaves the words a
    // user could meet.
    texts.removeAll(QString());
    return texts;
}

// The search is for case-sensitive substrings, which is why "menu bar" and "Menu Bar" are both
// listed. EXPECT rather than ASSERT lets one run report every offending text, with the surface and
// the word that was found in it.
void expectThisPlatformsWords(const QStringList& texts, const char* surface) {
    for (const QString& text : texts) {
        for (const char* word : {"Apple", "XPC", "System Settings", "menu bar", "Menu Bar",
                                 "Login Items", "Background Items", "Background Access", "/run/"}) {
            EXPECT_FALSE(text.contains(QLatin1String(word)))
                << surface << ": \"" << text.toStdString() << "\" says " << word;
        }
    }
}

// Each surface is built, put into a state and walked with shownTexts without being shown. The
// popover and the details window are walked once for each combination of administrator and pending
// restart, four times each, because those two values choose the helper wording.
TEST(UserTexts, EverySurfaceSpeaksOfThisPlatform) {
    // The popover, with the helper notice in both its states and an error.
    ManualExecutor main;
    MenuPopoverActions actions;
    actions.checkForUpdates = [] {};
    actions.updatesEnabled = true;
    // One popover takes the four states in turn, so setRenderState is also exercised on a view
    // that already holds the texts of an earlier state.
    MenuPopoverView popover(actions, main);
    PopoverRenderState state = PopoverRenderState::makeEmpty(false);
    state.helperRequiresApproval = true;
    // The sample message is free of the listed words, so a failure points at the widgets' own text
    // and not at this input.
    state.collectionErrorMessage = "Couldn't switch Low Power Mode: the helper is not installed.";
    for (const bool administrator : {true, false}) {
        for (const bool restart : {false, true}) {
            state.machine.helper = administrator ? HelperAvailability::notInstalled
                                                 : HelperAvailability::notAdministrator;
            state.helperRestartRequired = restart;
            popover.setRenderState(state);
            popover.setLowPowerMode(false, false);
            expectThisPlatformsWords(shownTexts(popover), "popover");
        }
    }

    // The settings.
    QTemporaryDir dir;
    NotificationCenter center;
    // The settings live in an INI file inside the temporary folder, so the test does not touch the
    // settings of the user running it. The folder and the notification center are declared before
    // the store and are therefore destroyed after it.
    AppSettingsStore store(
        std::make_unique<QSettings>(dir.filePath("s.conf"), QSettings::IniFormat), center);
    SettingsWindow settings(store);
    expectThisPlatformsWords(shownTexts(settings), "settings");

    // The install window, with this bundle's commands.
    HelperInstallDialog install({"sudo install -D '/opt/v/bin/VoltaroDaemon' /opt/voltaro/bin/",
                                 "sudo systemctl enable --now 'com.voltaro.metricsd.socket'"});
    expectThisPlatformsWords(shownTexts(install), "install window");

    // The details window with its helper banner in both states and an error.
    DetailsWindow details;
    // A fixed date keeps the state the same from run to run, whatever the clock says.
    DetailsLiveRenderState live = DetailsLiveRenderState::makeEmpty(Date(700000000.0));
    live.helperRequiresApproval = true;
    live.collectionErrorMessage = "Couldn't quit worker: you are not allowed to end it.";
    for (const bool administrator : {true, false}) {
        for (const bool restart : {false, true}) {
            live.machine.helper = administrator ? HelperAvailability::notInstalled
                                                : HelperAvailability::notAdministrator;
            live.helperRestartRequired = restart;
            details.setLiveState(live);
            expectThisPlatformsWords(shownTexts(details), "details window");
        }
    }
}

// Without the helper, the notice gives advice this user can follow: an administrator installs
// it; anyone else learns who can and what it adds, with nothing to press that cannot help them.
TEST(UserTexts, TheHelperNoticeFitsTheUser) {
    // An empty button text stands for "no button expected"; the checks below test its first
    // character for that.
    struct Case {
        const char* name;
        bool administrator;
        const char* title;
        const char* button;
    } const cases[] = {
        {"administrator", true, "Install The Helper", "Install"},
        {"non-administrator", false, "Helper For Administrators", ""},
    };
    ManualExecutor main;
    MenuPopoverActions actions;
    actions.openDetails = [] {};
    actions.setSystemLowPowerMode = [](bool) {};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new popover for each case keeps the notice of the administrator case from carrying
        // over into the next one.
        MenuPopoverView popover(actions, main);
        PopoverRenderState state = PopoverRenderState::makeEmpty(false);
        // Battery level, remaining time and power are filled in so that the notice is tested
        // beside readings that are present, the situation its "Readings work without it"
        // describes.
        BatteryRuntimeInfo info;
        info.levelPercent = 64;
        info.estimatedMinutesRemaining = 185;
        info.estimateSource = "system";
        state.batteryRuntimeInfo = info;
        state.currentSystemTotalW = 9.4;
        // The counters are read without the helper: the package has its reading.
        state.componentPackageW = 4.4;
        state.helperRequiresApproval = true;
        state.machine.helper = c.administrator ? HelperAvailability::notInstalled
                                               : HelperAvailability::notAdministrator;
        popover.setRenderState(state);
        popover.setLowPowerMode(false, false);
        // isVisible() is true only once the widget and its ancestors are shown, so show() has to
        // come before the visibility checks below.
        popover.show();
        uitest::layOut(popover, MenuPopoverView::popoverWidth);
        auto* notice = popover.helperNotice();
        // ASSERT ends the whole test here, so a missing notice in the first case also skips the
        // second.
        ASSERT_TRUE(notice->isVisible());
        EXPECT_EQ(notice->title(), QString::fromUtf8(c.title));
        // "Install" starts with a character other than '\0', so the button must be visible; ""
        // starts with '\0', so it must not be.
        EXPECT_EQ(notice->button()->isVisible(), *c.button != '\0');
        // Readings already work; the notice says what the helper would add.
        const QString explanation = notice->explanation();
        for (const char* phrase :
             {"Readings work without it", "Low Power Mode", "ending other users' processes"}) {
            EXPECT_TRUE(explanation.contains(QLatin1String(phrase))) << phrase;
        }
        // Comparing two booleans checks both directions: the sentence must be present for a
        // non-administrator and absent for an administrator, who would otherwise be told to ask
        // for what they can do themselves.
        EXPECT_EQ(explanation.contains(QLatin1String("An administrator can install")),
                  !c.administrator);
        if (*c.button != '\0') {
            EXPECT_EQ(notice->button()->text(), QString::fromUtf8(c.button));
        }
        if (!c.administrator) {
            uitest::savePng(uitest::render(popover, 2, false),
                            QStringLiteral("popover-helper-non-administrator"));
        }

        DetailsWindow details;
        DetailsLiveRenderState live = DetailsLiveRenderState::makeEmpty(Date(700000000.0));
        live.helperRequiresApproval = true;
        live.machine.helper = c.administrator ? HelperAvailability::notInstalled
                                              : HelperAvailability::notAdministrator;
        details.setLiveState(live);
        EXPECT_EQ(details.helperBanner()->titleText(), QString::fromUtf8(c.title));
        // The banner must repeat the popover's explanation word for word. The phrase checks above
        // therefore cover the details window too, and a change of wording has to reach both
        // surfaces.
        EXPECT_EQ(details.helperBanner()->descriptionText(), explanation);
        EXPECT_EQ(details.helperBanner()->buttonText(), QString::fromUtf8(c.button));
        // The details window is never shown here, so isVisible() would be false in both cases.
        // isHidden() reports the button's own state regardless of its ancestors.
        EXPECT_EQ(details.helperBanner()->button()->isHidden(), *c.button == '\0');
    }
}

// The popover passes a message on unchanged. The first case contains "XPC" and a /run/ path and
// must still come back exactly as given, so plain wording has to be settled before the message
// reaches collectionErrorMessage.
TEST(UserTexts, ThePopoverShowsAnErrorInPlainWords) {
    ManualExecutor main;
    MenuPopoverActions actions;
    actions.openDetails = [] {};
    actions.setSystemLowPowerMode = [](bool) {};
    struct Case {
        const char* picture;
        const char* message;
    } cases[] = {
        // What the layers below wrote, as the popover used to show it.
        {"popover-error-before",
         "Couldn't quit worker: pid 501: Unable to terminate process 501: Operation not "
         "permitted.. XPC error: Unable to connect to /run/com.voltaro.metricsd.sock: No such "
         "file or directory"},
        {"popover-error-after",
         "Couldn't switch Low Power Mode: the helper is installed and enabled but does not "
         "answer. Its last error: Failed to read the platform profile."},
    };
    for (const auto& c : cases) {
        MenuPopoverView popover(actions, main);
        PopoverRenderState state = PopoverRenderState::makeEmpty(false);
        BatteryRuntimeInfo info;
        info.levelPercent = 64;
        info.estimatedMinutesRemaining = 185;
        info.estimateSource = "system";
        state.batteryRuntimeInfo = info;
        state.currentSystemTotalW = 9.4;
        state.collectionErrorMessage = c.message;
        popover.setRenderState(state);
        popover.setLowPowerMode(false, false);
        popover.show();
        // The geometry check below needs the final sizes, so the layout is done at the popover's
        // real width first.
        uitest::layOut(popover, MenuPopoverView::popoverWidth);
        // The whole message is there, wrapped inside the card.
        auto* card = popover.collectionError();
        EXPECT_TRUE(card->isVisible());
        EXPECT_EQ(card->message(), QString::fromUtf8(c.message));
        // The card's right edge is mapped into popover coordinates. A card at x = 12 and 300 wide
        // gives 312, which must not exceed the popover's width; a long message that stretched the
        // card instead of wrapping would fail here.
        EXPECT_LE(card->mapTo(&popover, QPoint(card->width(), 0)).x(), popover.width());
        uitest::savePng(uitest::render(popover, 2, false), QString::fromLatin1(c.picture));
    }
}

} // namespace
} // namespace voltaro
