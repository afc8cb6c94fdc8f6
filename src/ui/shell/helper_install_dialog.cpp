#include "ui/shell/helper_install_dialog.h"

#include "ui/components/app_typeface.h"
#include "ui/components/palette.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace voltaro {

QString HelperInstallDialog::displayedCommands(const std::vector<std::string>& installSteps) {
    QStringList lines;
    for (const auto& step : installSteps) {
        lines << QString::fromStdString(step);
    }
    return lines.join(QStringLiteral(" &&\n"));
}

HelperInstallDialog::HelperInstallDialog(const std::vector<std::string>& installSteps,
                                         QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("Install the Voltaro Helper"));
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("HelperInstallDialog { background: %1; }")
                      .arg(SystemColors::windowBackground().name()));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 16);
    layout->setSpacing(10);

    auto* title = new QLabel(QStringLiteral("Turn On Background Access"), this);
    title->setFont(systemFont(15, QFont::Bold, FontDesign::display));
    title->setStyleSheet(QStringLiteral("color: %1;").arg(Palette::textPrimary().name()));
    layout->addWidget(title);

    auto* explanation = new QLabel(
        QStringLiteral("Voltaro's helper reads the energy counters and switches Low Power Mode "
                       "as root. Run these commands in a terminal as an administrator, then "
                       "restart the app."),
        this);
    explanation->setWordWrap(true);
    explanation->setFont(systemFont(12, QFont::Normal));
    explanation->setStyleSheet(QStringLiteral("color: %1;").arg(Palette::textSecondary().name()));
    layout->addWidget(explanation);

    // A label sizes itself to the lines exactly; they stay selectable for copying by hand.
    commands_ = new QLabel(displayedCommands(installSteps), this);
    commands_->setTextFormat(Qt::PlainText);
    commands_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(10);
    commands_->setFont(mono);
    commands_->setStyleSheet(
        QStringLiteral("QLabel { background: %1; color: %2; border: 1px solid %3; "
                       "border-radius: 6px; padding: 8px; }")
            .arg(SystemColors::controlBackground().name(), Palette::textPrimary().name(),
                 SystemColors::separator().name(QColor::HexArgb)));
    layout->addWidget(commands_);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    copyButton_ = new QPushButton(QStringLiteral("Copy Commands"), this);
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    close->setDefault(true);
    buttons->addWidget(copyButton_);
    buttons->addWidget(close);
    layout->addLayout(buttons);

    connect(copyButton_, &QPushButton::clicked, this, [this] { copyCommands(); });
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
}

QString HelperInstallDialog::commandsText() const {
    return commands_->text();
}

void HelperInstallDialog::copyCommands() {
    QGuiApplication::clipboard()->setText(commandsText());
    copyButton_->setText(QStringLiteral("Copied"));
    QTimer::singleShot(1500, copyButton_, [button = copyButton_] {
        button->setText(QStringLiteral("Copy Commands"));
    });
}

void showHelperInstallDialog(const std::vector<std::string>& installSteps) {
    static QPointer<HelperInstallDialog> open;
    if (open == nullptr) {
        open = new HelperInstallDialog(installSteps);
        open->setAttribute(Qt::WA_DeleteOnClose, true);
    }
    open->show();
    open->raise();
    open->activateWindow();
}

} // namespace voltaro
