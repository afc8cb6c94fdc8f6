#pragma once

#include <QDialog>
#include <QString>

#include <string>
#include <vector>

class QLabel;
class QPushButton;

namespace voltaro {

// Where the helper is approved on this system: it runs as root once its systemd units are
// installed, so approving it means running the install commands as an administrator. The window
// shows them, one per line, ready to paste into a terminal, with a button that copies them.
class HelperInstallDialog final : public QDialog {
public:
    // `installSteps` are the installer's commands, in order.
    explicit HelperInstallDialog(const std::vector<std::string>& installSteps,
                                 QWidget* parent = nullptr);

    // The commands as shown and copied: one per line, each but the last ending in " &&" so that
    // a terminal runs them in order and stops at the first that fails.
    static QString displayedCommands(const std::vector<std::string>& installSteps);

    QString commandsText() const;
    // Copies the commands to the clipboard, as the Copy button does.
    void copyCommands();

private:
    QLabel* commands_ = nullptr;
    QPushButton* copyButton_ = nullptr;
};

// Shows the one install window of this process, raising it when it is already open.
void showHelperInstallDialog(const std::vector<std::string>& installSteps);

} // namespace voltaro
