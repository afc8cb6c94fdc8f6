#include "ui/shell/helper_install_dialog.h"

#include "ui/components/app_typeface.h"
#include "ui/components/palette.h"
#include "ui/components/return_key_activation.h"

#include <QClipboard>
#include <QCursor>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace voltaro {

QString HelperInstallDialog::displayedCommands(const std::vector<std::string>& installSteps) {
    QStringList lines;
    for (const auto& step : installSteps) {
        lines << QString::fromStdString(step);
    }
    return lines.join(QStringLiteral(" &&\n"));
}

namespace {

// The window's widest and tallest, in points: long enough lines for the commands to read well,
// never wider or taller than the room the desktop leaves.
constexpr int preferredWidth = 760;
constexpr int screenMargin = 40;

QRect areaUnderPointer() {
    const QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    return screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

} // namespace

HelperInstallDialog::HelperInstallDialog(const std::vector<std::string>& installSteps,
                                         QWidget* parent, std::optional<QRect> availableArea)
    : QDialog(parent) {
    const QRect area = availableArea.value_or(areaUnderPointer());
    setWindowTitle(QStringLiteral("Install the Voltaro Helper"));
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("HelperInstallDialog { background: %1; }")
                      .arg(SystemColors::windowBackground().name()));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 16);
    layout->setSpacing(10);

    auto* title = new QLabel(QStringLiteral("Install The Helper"), this);
    title->setFont(systemFont(15, QFont::Bold, FontDesign::display));
    title->setStyleSheet(QStringLiteral("color: %1;").arg(Palette::textPrimary().name()));
    layout->addWidget(title);

    auto* explanation = new QLabel(
        QStringLiteral("Voltaro's helper runs as root and serves administrators only: it "
                       "reads the machine's energy counters where the kernel lets only root "
                       "read them, switches Low Power Mode (the platform profile) and ends "
                       "other users' processes, root's included, when you quit them. Run these "
                       "commands in a terminal as an administrator, then restart the app."),
        this);
    explanation->setWordWrap(true);
    explanation->setFont(systemFont(12, QFont::Normal));
    explanation->setStyleSheet(QStringLiteral("color: %1;").arg(Palette::textSecondary().name()));
    layout->addWidget(explanation);

    // Read-only text that wraps at the window's width (a long path breaks anywhere) and scrolls
    // when taller than the room; it stays selectable for copying by hand.
    commands_ = new QPlainTextEdit(this);
    commands_->setReadOnly(true);
    commands_->setPlainText(displayedCommands(installSteps));
    commands_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    commands_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    commands_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    commands_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(10);
    commands_->setFont(mono);
    // With the focus (for selecting by keyboard) its border takes the accent colour: a caret
    // alone is easy to miss.
    commands_->setStyleSheet(
        QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: 1px solid %3; "
                       "border-radius: 6px; padding: 4px; }"
                       "QPlainTextEdit:focus { border: 2px solid %4; padding: 3px; }")
            .arg(SystemColors::controlBackground().name(), Palette::textPrimary().name(),
                 SystemColors::separator().name(QColor::HexArgb), Palette::primary600().name()));
    layout->addWidget(commands_, 1);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    copyButton_ = new QPushButton(QStringLiteral("Copy Commands"), this);
    closeButton_ = new QPushButton(QStringLiteral("Close"), this);
    // No button is a default: the default's frame looks like the focus, and a dialog makes its
    // first button the default when it opens. Return presses the focused button, as Space does,
    // and Escape closes.
    for (QPushButton* button : {copyButton_, closeButton_}) {
        button->setAutoDefault(false);
    }
    new ReturnKeyActivation(this);
    buttons->addWidget(copyButton_);
    buttons->addWidget(closeButton_);
    layout->addLayout(buttons);

    connect(copyButton_, &QPushButton::clicked, this, [this] { copyCommands(); });
    connect(closeButton_, &QPushButton::clicked, this, &QDialog::accept);

    // As wide as the commands' longest line would like, within the room; the text's height for
    // that width (it wraps), within the room too.
    const int roomWidth = std::max(320, area.width() - screenMargin);
    const int roomHeight = std::max(240, area.height() - screenMargin);
    const int width = std::min(preferredWidth, roomWidth);
    setMaximumSize(roomWidth, roomHeight);
    const QFontMetrics metrics(mono);
    int wrappedLines = 0;
    const int textWidth = width - 40 - 20;
    for (const auto& line : displayedCommands(installSteps).split(QLatin1Char('\n'))) {
        const int advance = metrics.horizontalAdvance(line);
        wrappedLines += std::max(1, (advance + textWidth - 1) / std::max(1, textWidth));
    }
    commands_->setMinimumHeight(metrics.lineSpacing() * 3 + 16);
    const int textHeight = metrics.lineSpacing() * (wrappedLines + 1) + 24;
    layout->activate();
    const int chrome = sizeHint().height() - commands_->sizeHint().height();
    resize(width, std::min(roomHeight, chrome + textHeight));
}

QString HelperInstallDialog::commandsText() const {
    return commands_->toPlainText();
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
