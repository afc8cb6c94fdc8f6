#include "ui/components/system_symbol.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

#include <cmath>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

// Resources of a static library must be registered by hand, outside any namespace.
static void registerVoltaroIconResources() {
    Q_INIT_RESOURCE(icons);
}

namespace voltaro {
namespace {

QString resourcePath(const QString& name) {
    static std::once_flag once;
    std::call_once(once, [] { registerVoltaroIconResources(); });
    return QStringLiteral(":/voltaro/icons/") + name + QStringLiteral(".svg");
}

QImage renderSvg(QSvgRenderer& renderer, int pixelSize) {
    QImage image(pixelSize, pixelSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QSizeF size = renderer.defaultSize();
    if (size.isEmpty()) {
        size = QSizeF(pixelSize, pixelSize);
    }
    const double scale = std::min(pixelSize / size.width(), pixelSize / size.height());
    const QSizeF drawn = size * scale;
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(
        &painter,
        QRectF(QPointF((pixelSize - drawn.width()) / 2, (pixelSize - drawn.height()) / 2), drawn));
    return image;
}

QImage renderSvg(const QString& path, int pixelSize) {
    if (pixelSize < 1 || pixelSize > 4096 || !QFile::exists(path)) {
        return {};
    }
    QSvgRenderer renderer(path);
    if (!renderer.isValid()) {
        return {};
    }
    return renderSvg(renderer, pixelSize);
}

// One colour over the symbol's coverage: dark ink counts, light ink (white cut lines) does not,
// so white strokes inside a symbol stay cut out.
QImage tinted(const QImage& image, const QColor& colour) {
    QImage mask(image.size(), QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < image.height(); ++y) {
        const auto* in = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        auto* out = reinterpret_cast<QRgb*>(mask.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int alpha = qAlpha(in[x]);
            const int ink = alpha == 0 ? 0 : 255 - qGray(qUnpremultiply(in[x]));
            const int coverage = alpha * ink / 255;
            out[x] = qPremultiply(qRgba(colour.red(), colour.green(), colour.blue(),
                                        coverage * colour.alpha() / 255));
        }
    }
    return mask;
}

// Symbols are drawn again and again at a handful of sizes and colours (every row of a list,
// every repaint): each file is parsed once and each drawn image kept, up to a bound.
class SymbolCache {
public:
    static SymbolCache& shared() {
        // Never destroyed: painting may still happen while statics are torn down.
        static auto* cache = new SymbolCache;
        return *cache;
    }

    QImage image(const QString& name, int pixelSize, const QColor& colour) {
        if (pixelSize < 1 || pixelSize > 4096) {
            return {};
        }
        const Key key{name, pixelSize, colour.rgba()};
        std::lock_guard guard(lock_);
        if (const auto found = images_.find(key); found != images_.end()) {
            order_.splice(order_.begin(), order_, found->second.place);
            return found->second.image;
        }
        QImage drawn;
        if (QSvgRenderer* renderer = rendererFor(name)) {
            drawn = tinted(renderSvg(*renderer, pixelSize), colour);
        }
        order_.push_front(key);
        images_.emplace(key, Entry{drawn, order_.begin()});
        if (images_.size() > maximumImages) {
            images_.erase(order_.back());
            order_.pop_back();
        }
        return drawn;
    }

private:
    static constexpr std::size_t maximumImages = 512;

    struct Key {
        QString name;
        int pixelSize;
        QRgb colour;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const {
            return qHashMulti(0, key.name, key.pixelSize, key.colour);
        }
    };
    struct Entry {
        QImage image;
        std::list<Key>::iterator place;
    };

    // The parsed file of a symbol; null for an unknown name (remembered as such).
    QSvgRenderer* rendererFor(const QString& name) {
        auto found = renderers_.find(name);
        if (found == renderers_.end()) {
            const QString path = resourcePath(name);
            auto renderer = QFile::exists(path) ? std::make_unique<QSvgRenderer>(path) : nullptr;
            if (renderer && !renderer->isValid()) {
                renderer.reset();
            }
            found = renderers_.emplace(name, std::move(renderer)).first;
        }
        return found->second.get();
    }

    std::mutex lock_;
    std::unordered_map<QString, std::unique_ptr<QSvgRenderer>> renderers_;
    std::unordered_map<Key, Entry, KeyHash> images_;
    // Most recently used first.
    std::list<Key> order_;
};

} // namespace

namespace SystemSymbol {

bool exists(const QString& name) {
    return QFile::exists(resourcePath(name));
}

QImage image(const QString& name, int pixelSize, const QColor& colour) {
    return SymbolCache::shared().image(name, pixelSize, colour);
}

QImage drawImage(const QString& name, int pixelSize, const QColor& colour) {
    const QImage image = renderSvg(resourcePath(name), pixelSize);
    return image.isNull() ? image : tinted(image, colour);
}

void paint(QPainter& painter, const QString& name, const QRectF& box, const QColor& colour) {
    if (box.isEmpty()) {
        return;
    }
    const double ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
    const double side = std::min(box.width(), box.height());
    const int pixels = static_cast<int>(std::ceil(side * ratio));
    // The kept image is drawn as it is (setting its pixel ratio would copy it): the target
    // rectangle alone places it.
    const QImage symbol = image(name, pixels, colour);
    if (symbol.isNull()) {
        return;
    }
    const QRectF target(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, symbol, QRectF(symbol.rect()));
    painter.restore();
}

double boxSide(double pointSize) {
    return pointSize;
}

} // namespace SystemSymbol

QImage embeddedIconImage(const QString& resourceName, int pixelSize) {
    return renderSvg(resourcePath(resourceName), pixelSize);
}

} // namespace voltaro
