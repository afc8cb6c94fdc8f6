#include "ui/components/card_painting.h"

#include "ui/components/device_scale.h"

#include <QHash>
#include <QImage>
#include <QPainter>

#include <cmath>
#include <list>
#include <unordered_map>

namespace voltaro::CardPainting {
namespace {

// A card just large enough for its four corners and one line of pixels of each edge and of the
// inside between them, drawn at one device scale.
struct Prototype {
    QImage image;
    // The corner squares' side in device pixels; the image is 2 × corner + 1 square.
    int corner = 0;
    // How many lines of pixels along each straight edge differ from the inside.
    int rim = 0;
};

struct Key {
    CardStyle style;
    int scale = 1;
    friend bool operator==(const Key&, const Key&) = default;
};

struct KeyHash {
    std::size_t operator()(const Key& key) const {
        const CardStyle& s = key.style;
        return qHashMulti(0, s.radius, static_cast<quint64>(s.fill.rgba64()),
                          static_cast<quint64>(s.stroke.rgba64()), s.lineWidth, s.strokeInset,
                          static_cast<int>(s.cap), static_cast<int>(s.join), key.scale);
    }
};

// Prototypes by style and scale; a window uses a handful. Main thread only, as painting widgets
// is.
class PrototypeCache {
public:
    const Prototype& find(const CardStyle& style, int scale) {
        const Key key{style, scale};
        if (const auto found = prototypes_.find(key); found != prototypes_.end()) {
            order_.splice(order_.begin(), order_, found->second.place);
            return found->second.prototype;
        }
        order_.push_front(key);
        auto& entry = prototypes_[key];
        entry.prototype = draw(style, scale);
        entry.place = order_.begin();
        if (prototypes_.size() > maximumPrototypes) {
            prototypes_.erase(order_.back());
            order_.pop_back();
        }
        return prototypes_.find(key)->second.prototype;
    }

    std::size_t size() const { return prototypes_.size(); }

private:
    static constexpr std::size_t maximumPrototypes = 64;

    struct Entry {
        Prototype prototype;
        std::list<Key>::iterator place;
    };

    static Prototype draw(const CardStyle& style, int scale) {
        Prototype prototype;
        // The rounding of both paths, the outline's width and a pixel of antialiasing lie
        // within the corner; beyond it every edge is straight.
        const double reach = std::max(0.0, style.strokeInset) + style.radius + style.lineWidth;
        prototype.corner = static_cast<int>(std::ceil(reach * scale)) + 2;
        const int side = 2 * prototype.corner + 1;
        prototype.image = QImage(side, side, QImage::Format_ARGB32_Premultiplied);
        prototype.image.fill(Qt::transparent);
        QPainter painter(&prototype.image);
        painter.scale(scale, scale);
        const double logical = static_cast<double>(side) / scale;
        drawDirect(painter, QRectF(0, 0, logical, logical), style);
        painter.end();
        const int c = prototype.corner;
        const QRgb inside = prototype.image.pixel(c, c);
        for (int line = 0; line < c; ++line) {
            const int last = side - 1 - line;
            if (prototype.image.pixel(c, line) != inside ||
                prototype.image.pixel(c, last) != inside ||
                prototype.image.pixel(line, c) != inside ||
                prototype.image.pixel(last, c) != inside) {
                prototype.rim = line + 1;
            }
        }
        return prototype;
    }

    std::unordered_map<Key, Entry, KeyHash> prototypes_;
    std::list<Key> order_;
};

PrototypeCache& cache() {
    static auto* kept = new PrototypeCache;
    return *kept;
}

} // namespace

void drawDirect(QPainter& painter, const QRectF& bounds, const CardStyle& style) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(style.fill);
    painter.drawRoundedRect(bounds, style.radius, style.radius);
    const double inset = style.strokeInset;
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(style.stroke, style.lineWidth, Qt::SolidLine, style.cap, style.join));
    painter.drawRoundedRect(bounds.adjusted(inset, inset, -inset, -inset), style.radius,
                            style.radius);
    painter.restore();
}

void draw(QPainter& painter, const QRectF& bounds, const CardStyle& style) {
    // Copied pixels equal drawn ones only where logical pixels are whole device pixels: a
    // whole-number scale and a card on the pixel grid.
    const auto scale = wholePixelScale(painter, bounds.topLeft());
    const QRectF device = painter.deviceTransform().mapRect(bounds);
    if (!scale || !isWholePixel(device.width()) || !isWholePixel(device.height()) ||
        !(style.radius >= 0) || !(style.lineWidth >= 0) ||
        !std::isfinite(style.radius + style.lineWidth) || style.radius + style.lineWidth > 64) {
        drawDirect(painter, bounds, style);
        return;
    }
    const int s = *scale;
    const auto width = static_cast<int>(std::lround(device.width()));
    const auto height = static_cast<int>(std::lround(device.height()));
    const Prototype& prototype = cache().find(style, s);
    const int c = prototype.corner;
    if (width < 2 * c + 1 || height < 2 * c + 1) {
        drawDirect(painter, bounds, style);
        return;
    }
    const QImage& image = prototype.image;
    const int k = prototype.rim;
    const QPointF origin = bounds.topLeft();
    const auto target = [&](int x, int y, int w, int h) {
        return QRectF(origin.x() + static_cast<double>(x) / s,
                      origin.y() + static_cast<double>(y) / s, static_cast<double>(w) / s,
                      static_cast<double>(h) / s);
    };
    const QRgb inside = image.pixel(c, c);
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    // One piece: device pixels (x, y, w, h) of the card from the prototype's (sx, sy, sw, sh);
    // a one-pixel source is repeated along the piece.
    const auto piece = [&](int x, int y, int w, int h, int sx, int sy, int sw, int sh) {
        if (w > 0 && h > 0) {
            painter.drawImage(target(x, y, w, h), image, QRectF(sx, sy, sw, sh));
        }
    };
    // The inside colour over device pixels (x, y, w, h).
    const auto fill = [&](int x, int y, int w, int h) {
        if (w <= 0 || h <= 0) {
            return;
        }
        if (qAlpha(inside) == 255) {
            // An opaque inside is a plain fill, the cheapest the painter has.
            painter.fillRect(target(x, y, w, h), QColor::fromRgb(inside));
        } else {
            painter.drawImage(target(x, y, w, h), image, QRectF(c, c, 1, 1));
        }
    };
    const int across = width - 2 * c;
    const int down = height - 2 * c;
    // The corners as drawn.
    piece(0, 0, c, c, 0, 0, c, c);
    piece(width - c, 0, c, c, c + 1, 0, c, c);
    piece(0, height - c, c, c, 0, c + 1, c, c);
    piece(width - c, height - c, c, c, c + 1, c + 1, c, c);
    // The rims of the straight edges, stretched from one line of pixels each.
    piece(c, 0, across, k, c, 0, 1, k);
    piece(c, height - k, across, k, c, 2 * c + 1 - k, 1, k);
    piece(0, c, k, down, 0, c, k, 1);
    piece(width - k, c, k, down, 2 * c + 1 - k, c, k, 1);
    // Everything between them is the inside, filled once, without overlaps.
    fill(c, k, across, c - k);
    fill(c, height - c, across, c - k);
    fill(k, c, width - 2 * k, down);
    painter.restore();
}

std::size_t keptCount() {
    return cache().size();
}

} // namespace voltaro::CardPainting
