#pragma once

#include <QDialog>
#include <QRect>
#include <QString>

#include <optional>
#include <string>
#include <vector>

class QPlainTextEdit;
class QPushButton;

namespace voltaro {

// Where the helper is approved on this system: it runs as root once its systemd units are
// installed, so approving it means running the install commands as an administrator. The window
// shows them, one per line, ready to paste into a terminal, with a button that copies them.
class HelperInstallDialog final : public QDialog {
public:
    // `installSteps` are the installer's commands, in order. The window fits `availableArea`
    // (none: the free area of the screen under the pointer): long commands wrap, and scroll when
    // they are taller than the room.
    explicit HelperInstallDialog(const std::vector<std::string>& installSteps,
                                 QWidget* parent = nullptr,
                                 std::optional<QRect> availableArea = std::nullopt);

    // The commands as shown and copied: one per line, each but the last ending in " &&" so that
    // a terminal runs them in order and stops at the first that fails.
    static QString displayedCommands(const std::vector<std::string>& installSteps);

    QString commandsText() const;
    // Copies the commands to the clipboard, as the Copy button does.
    void copyCommands();

    QPlainTextEdit* commandsView() const { return commands_; }
    QPushButton* copyButton() const { return copyButton_; }
    QPushButton* closeButton() const { return closeButton_; }

private:
    QPlainTextEdit* commands_ = nullptr;
    QPushButton* closeButton_ = nullptr;
    QPushButton* copyButton_ = nullptr;
};

// Shows the one install window of this process, raising it when it is already open.
void showHelperInstallDialog(const std::vector<std::string>& installSteps);

} // namespace voltaro
