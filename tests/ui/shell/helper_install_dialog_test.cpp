#include "ui/shell/helper_install_dialog.h"
#include "ui/support/ui_test_support.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>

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

} // namespace
} // namespace voltaro
