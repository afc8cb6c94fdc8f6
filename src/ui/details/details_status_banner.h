#pragma once

#include "sampling/machine_description.h"

#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace voltaro {

class SymbolView;
class TextLine;

// A banner near the top of the details window: a symbol, a title over a description and, for
// the background-access banner, one button; tinted with its colour on a rounded card. The
// history-count banner says that the chosen period waits for the stored history to be counted.
class DetailsStatusBanner final : public QWidget {
    Q_OBJECT

public:
    enum class Kind { backgroundAccess, error, historyCount };

    explicit DetailsStatusBanner(Kind kind, QWidget* parent = nullptr);

    // The background-access banner's texts follow the restart flag: "Fix" before the approval
    // was asked for, "Restart App" after.
    void setRestartRequired(bool restartRequired);
    // What the machine measures and whether the helper can serve this user here: the texts
    // say what is measured without the helper and what it would add.
    void setMachine(const MachineDescription& machine);
    // The error banner's message, shown verbatim; the title follows from it.
    void setMessage(const QString& message);
    // What the button does; it reads the state at the moment of the press.
    void setAction(std::function<void()> action);

    QString titleText() const;
    QString descriptionText() const;
    QString buttonText() const;
    QPushButton* button() const { return button_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void showHelperTexts();

    Kind kind_;
    bool restartRequired_ = false;
    MachineDescription machine_;
    QColor tint_;
    TextLine* title_;
    QLabel* description_;
    QPushButton* button_ = nullptr;
    std::function<void()> action_;
};

} // namespace voltaro
