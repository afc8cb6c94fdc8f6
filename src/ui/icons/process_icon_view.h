#pragma once

#include "core/drain_snapshot.h"

#include <QImage>
#include <QPixmap>
#include <QWidget>

#include <string>

class QPainter;

namespace voltaro {

class ProcessIconResolver;

// A process's icon in a size × size square with rounded corners. It shows the cached icon at
// once, or the drawn placeholder while the resolver loads the real icon in the background; the
// load starts when the view is shown and again whenever the cache key changes (the pid is not
// part of it, and neither is the fraction of the size).
class ProcessIconView final : public QWidget {
    Q_OBJECT

public:
    // `resolver` defaults to the shared one; `cornerRadius` is the rounding of the square.
    ProcessIconView(const ProcessDrain& process, double size, QWidget* parent = nullptr,
                    ProcessIconResolver* resolver = nullptr, double cornerRadius = 6);

    void setProcess(const ProcessDrain& process);
    void setIconSize(double size);
    const ProcessDrain& process() const { return process_; }
    double iconSize() const { return size_; }
    // The image on screen and whether it is the drawn placeholder.
    const QImage& image() const { return image_; }
    bool showsPlaceholder() const { return placeholder_; }
    // How many loads this view has asked the resolver for.
    int requestCount() const { return requests_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void keyChanged();
    void startTask();
    void setImage(const QImage& image, bool placeholder);
    // The icon fitted into its rounded square.
    void paintIcon(QPainter& painter) const;

    ProcessIconResolver& resolver_;
    ProcessDrain process_;
    double size_;
    double cornerRadius_;
    std::string key_;
    std::string startedKey_;
    QImage image_;
    QPixmap pixmap_;
    // The painted square at the painter's whole-number scale (its pixel ratio), which repaints
    // copy: clipping and scaling the icon again at every repaint of its row costs more than the
    // rest of the row.
    QImage framed_;
    bool placeholder_ = true;
    int requests_ = 0;
    // Results of a task whose key has changed since are dropped.
    unsigned generation_ = 0;
};

} // namespace voltaro
