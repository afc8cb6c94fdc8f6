#include "ui/components/palette.h"
#include "ui/shell/helper_install_dialog.h"
#include "ui/support/ui_test_support.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <gtest/gtest.h>

namespace voltaro {
namespace {

TEST(HelperInstallDialog, ShowsOneCommandPerLineThatATerminalRunsInOrder) {
    struct Case {
        std::vector<std::string> steps;
        QString shown;
    } cases[] = {
        {{"sudo systemctl daemon-reload"}, "sudo systemctl daemon-reload"},
        {{"sudo a", "sudo b", "sudo c"}, "sudo a &&\nsudo b &&\nsudo c"},
        // A quoted path may hold the separator itself; its step stays whole.
        {{"sudo install '/opt/a && b/x' /y", "sudo c"},
         "sudo install '/opt/a && b/x' /y &&\nsudo c"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HelperInstallDialog::displayedCommands(c.steps), c.shown)
            << c.shown.toStdString();
    }
}

TEST(HelperInstallDialog, CopiesTheCommandsAndShowsThemWhole) {
    const std::vector<std::string> steps = {
        "sudo install -D '/home/someone/voltaro/bin/VoltaroDaemon' /opt/voltaro/bin/VoltaroDaemon",
        "sudo systemctl daemon-reload",
        "sudo systemctl enable --now 'com.voltaro.metricsd.socket'",
    };
    HelperInstallDialog dialog(steps);
    dialog.adjustSize();
    const QImage image = uitest::render(dialog);
    uitest::savePng(image, QStringLiteral("helper-install-dialog"));

    // Nothing is cut off: every label gets the size it asks for, inside the window.
    for (auto* label : dialog.findChildren<QLabel*>()) {
        EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
        EXPECT_GE(label->height(), label->heightForWidth(label->width()))
            << label->text().toStdString();
        EXPECT_LE(label->geometry().right(), dialog.width()) << label->text().toStdString();
    }

    dialog.copyCommands();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), dialog.commandsText());
    EXPECT_EQ(dialog.commandsText().count(QLatin1Char('\n')), 2);
}

// Whoever runs the commands gives root to the helper: the window says all that it does there.
TEST(HelperInstallDialog, SaysAllThatTheHelperDoesAsRoot) {
    HelperInstallDialog dialog({"sudo systemctl enable --now 'com.voltaro.metricsd.socket'"});
    QString shown;
    for (const auto* label : dialog.findChildren<QLabel*>()) {
        shown += label->text() + QLatin1Char('\n');
    }
    for (const char* phrase : {"as root", "administrators only", "the machine's energy counters",
                               "Low Power Mode", "ends other users' processes"}) {
        EXPECT_TRUE(shown.contains(QLatin1String(phrase)))
            << phrase << " in " << shown.toStdString();
    }
    EXPECT_FALSE(shown.contains(QLatin1String("Background"))) << shown.toStdString();
    // The counters are the machine's (processor and memory), not each process's.
    EXPECT_FALSE(shown.contains(QLatin1String("of every process"))) << shown.toStdString();
}

// Only what has the focus looks focused: the command box shows it with its border, and no
// button wears the default's frame while another control has the focus.
TEST(HelperInstallDialog, OnlyTheFocusedControlLooksFocused) {
    HelperInstallDialog dialog({"sudo systemctl enable --now 'com.voltaro.metricsd.socket'"});
    dialog.show();
    ASSERT_TRUE(uitest::waitFor([&] { return dialog.isVisible(); }));
    dialog.activateWindow();
    ASSERT_TRUE(uitest::waitFor([&] { return dialog.isActiveWindow(); }));
    auto* box = dialog.commandsView();
    const auto borderAccent = [&] {
        const QImage image = uitest::render(dialog);
        const QPoint top = box->mapTo(&dialog, QPoint(box->width() / 2, 0));
        return uitest::countPixels(image, QRect(top, QSize(20, 2)), [](const QColor& c) {
            return uitest::near(c, Palette::primary600(), 40);
        });
    };
    dialog.closeButton()->setFocus(Qt::TabFocusReason);
    EXPECT_EQ(borderAccent(), 0);
    box->setFocus(Qt::TabFocusReason);
    EXPECT_GT(borderAccent(), 10);
    uitest::savePng(uitest::render(dialog), QStringLiteral("helper-install-dialog-focus"));
    for (auto* button : {dialog.copyButton(), dialog.closeButton()}) {
        EXPECT_FALSE(button->isDefault()) << button->text().toStdString();
    }
    // Return presses the focused button.
    dialog.closeButton()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(dialog.closeButton(), Qt::Key_Return);
    EXPECT_FALSE(dialog.isVisible());
}

TEST(HelperInstallDialog, FitsTheScreensFreeWidthWithEveryCommandAndButtonOnIt) {
    // The bundle's real steps from a deep folder: one line alone is wider than the screen.
    const std::string units = "'/home/someone/projects/tools/power/voltaro/out/Voltaro/share/"
                              "voltaro/resources/systemd/";
    const std::vector<std::string> steps = {
        "sudo install -D '/home/someone/projects/tools/power/voltaro/out/Voltaro/bin/"
        "VoltaroDaemon' /opt/voltaro/bin/VoltaroDaemon",
        "sudo install -m 0644 " + units + "com.voltaro.metricsd.socket' " + units +
            "com.voltaro.metricsd.service' /etc/systemd/system/",
        "sudo systemctl daemon-reload",
        "sudo systemctl enable --now 'com.voltaro.metricsd.socket'",
    };
    struct Case {
        QRect area;
        const char* picture;
    } cases[] = {
        {QRect(0, 0, 1440, 876), "helper-install-dialog-1440x900"}, // under a 24-point panel
        {QRect(0, 0, 640, 480), "helper-install-dialog-640x480"},
    };
    for (const auto& c : cases) {
        HelperInstallDialog dialog(steps, nullptr, c.area);
        dialog.show();
        uitest::waitFor([&] { return dialog.isVisible(); });
        const QSize size = dialog.size();
        EXPECT_LE(size.width(), c.area.width()) << c.picture;
        EXPECT_LE(size.height(), c.area.height()) << c.picture;
        for (QWidget* part : {static_cast<QWidget*>(dialog.copyButton()),
                              static_cast<QWidget*>(dialog.closeButton()),
                              static_cast<QWidget*>(dialog.commandsView())}) {
            const QRect inside(part->mapTo(&dialog, QPoint(0, 0)), part->size());
            EXPECT_TRUE(dialog.rect().contains(inside)) << c.picture;
        }
        // Nothing runs off to the side: lines wrap instead of scrolling sideways, and the whole
        // text is there to copy.
        const int room = dialog.commandsView()->viewport()->width();
        for (QTextBlock block = dialog.commandsView()->document()->begin(); block.isValid();
             block = block.next()) {
            const QTextLayout* layout = block.layout();
            for (int i = 0; i < layout->lineCount(); ++i) {
                EXPECT_LE(layout->lineAt(i).naturalTextWidth(), room) << c.picture;
            }
        }
        EXPECT_EQ(dialog.commandsText(), HelperInstallDialog::displayedCommands(steps));
        uitest::savePng(uitest::render(dialog), QString::fromLatin1(c.picture));
    }
}

} // namespace
} // namespace voltaro
