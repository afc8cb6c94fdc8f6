/*
 * Draws one process's icon and keeps it in step with the process and size it is given. A change of
 * either goes through keyChanged: a visible view then starts a task, a hidden one takes what the
 * provider has at hand. An icon reaches the screen through setImage, which makes the pixmap and
 * drops the framed copy, and paintEvent builds that copy again when it is needed. The generation
 * counter ties a late answer to the request it belongs to.
 */
#include "ui/icons/process_icon_view.h"

#include "ui/components/device_scale.h"
#include "ui/icons/process_icon_provider.h"
#include "ui/icons/process_icon_resolver.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace voltaro {

// Shows the cached icon or the placeholder without asking the resolver; loading is left to
// startTask, which the first showEvent reaches.
ProcessIconView::ProcessIconView(const ProcessDrain& process, double size, QWidget* parent,
                                 ProcessIconResolver* resolver, double cornerRadius)
    : QWidget(parent), resolver_(resolver != nullptr ? *resolver : ProcessIconResolver::shared()),
      process_(process), size_(size), cornerRadius_(cornerRadius),
      key_(ProcessIconProvider::cacheKeyString(process, size)) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(sizeHint());
    auto& provider = resolver_.provider();
    if (auto cached = provider.cachedIcon(process_, size_)) {
        setImage(*cached, false);
    } else {
        setImage(provider.placeholderIcon(process_, size_), true);
    }
}

QSize ProcessIconView::sizeHint() const {
    // Rounds up so that a fractional square fits whole: 19.2 gives 20. Zero, negative, NaN and
    // sizes from 4096 up give 0, which also keeps the cast to int in range.
    const int side = size_ > 0 && size_ < 4096 ? static_cast<int>(std::ceil(size_)) : 0;
    return {side, side};
}

void ProcessIconView::setProcess(const ProcessDrain& process) {
    process_ = process;
    keyChanged();
}

void ProcessIconView::setIconSize(double size) {
    size_ = size;
    // keyChanged returns early when the key stays the same, so the copy framed for the old size
    // has to go here.
    framed_ = QImage();
    setFixedSize(sizeHint());
    keyChanged();
}

void ProcessIconView::keyChanged() {
    std::string key = ProcessIconProvider::cacheKeyString(process_, size_);
    if (key == key_) {
        return;
    }
    key_ = std::move(key);
    ++generation_;
    if (isVisible()) {
        startTask();
    } else {
        auto& provider = resolver_.provider();
        if (auto cached = provider.cachedIcon(process_, size_)) {
            setImage(*cached, false);
        } else {
            setImage(provider.placeholderIcon(process_, size_), true);
        }
    }
}

void ProcessIconView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (startedKey_ != key_) {
        startTask();
    }
}

void ProcessIconView::startTask() {
    startedKey_ = key_;
    auto& provider = resolver_.provider();
    if (auto cached = provider.cachedIcon(process_, size_)) {
        setImage(*cached, false);
        return;
    }
    setImage(provider.placeholderIcon(process_, size_), true);
    ++requests_;
    // Taken before the call, as is the placeholder, because resolve hands over a cached icon at
    // once. A later task or key change raises the counter, and this answer no longer matches.
    const unsigned generation = ++generation_;
    resolver_.resolve(process_, size_, this, [this, generation](const QImage& image) {
        if (generation == generation_) {
            setImage(image, false);
        }
    });
}

void ProcessIconView::setImage(const QImage& image, bool placeholder) {
    image_ = image;
    placeholder_ = placeholder;
    // Pixmaps are made here, on the GUI thread, never by the resolver's workers.
    pixmap_ = QPixmap::fromImage(image);
    pixmap_.setDevicePixelRatio(image.devicePixelRatio());
    framed_ = QImage();
    update();
}

void ProcessIconView::paintIcon(QPainter& painter) const {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF frame(0, 0, size_, size_);
    QPainterPath clip;
    clip.addRoundedRect(frame, cornerRadius_, cornerRadius_);
    painter.setClipPath(clip);
    // Fit, keeping the aspect ratio, centred.
    QSizeF drawn = pixmap_.deviceIndependentSize();
    // A 64 × 32 pixmap in a square of 32 becomes 32 × 16 and is drawn from y = 8.
    drawn.scale(frame.size(), Qt::KeepAspectRatio);
    painter.drawPixmap(QRectF(frame.center().x() - drawn.width() / 2,
                              frame.center().y() - drawn.height() / 2, drawn.width(),
                              drawn.height()),
                       pixmap_, QRectF(QPointF(0, 0), pixmap_.size()));
}

void ProcessIconView::paintEvent(QPaintEvent*) {
    if (pixmap_.isNull()) {
        return;
    }
    QPainter painter(this);
    const auto scale = wholePixelScale(painter);
    // Without a whole-number scale no framed copy is used, and the icon is clipped and scaled at
    // each paint.
    if (!scale) {
        paintIcon(painter);
        return;
    }
    if (framed_.isNull() || framed_.devicePixelRatio() != *scale) {
        framed_ = drawnAtScale(size(), *scale, [this](QPainter& framing) { paintIcon(framing); });
    }
    painter.drawImage(QPointF(0, 0), framed_);
}

} // namespace voltaro
