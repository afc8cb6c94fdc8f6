#include "ui/components/system_symbol.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

#include <cmath>
#include <mutex>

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

QImage renderSvg(const QString& path, int pixelSize) {
    if (pixelSize < 1 || pixelSize > 4096 || !QFile::exists(path)) {
        return {};
    }
    QSvgRenderer renderer(path);
    if (!renderer.isValid()) {
        return {};
    }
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

} // namespace

namespace SystemSymbol {

bool exists(const QString& name) {
    return QFile::exists(resourcePath(name));
}

QImage image(const QString& name, int pixelSize, const QColor& colour) {
    QImage image = renderSvg(resourcePath(name), pixelSize);
    if (image.isNull()) {
        return image;
    }
    // Keep the symbol's coverage, take the colour: white strokes inside a symbol stay cut out.
    QImage mask(image.size(), QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < image.height(); ++y) {
        const auto* in = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        auto* out = reinterpret_cast<QRgb*>(mask.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // Dark ink counts, light ink (white cut lines) does not.
            const int alpha = qAlpha(in[x]);
            const int ink = alpha == 0 ? 0 : 255 - qGray(qUnpremultiply(in[x]));
            const int coverage = alpha * ink / 255;
            out[x] = qPremultiply(qRgba(colour.red(), colour.green(), colour.blue(),
                                        coverage * colour.alpha() / 255));
        }
    }
    return mask;
}

void paint(QPainter& painter, const QString& name, const QRectF& box, const QColor& colour) {
    if (box.isEmpty()) {
        return;
    }
    const double ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
    const double side = std::min(box.width(), box.height());
    const int pixels = static_cast<int>(std::ceil(side * ratio));
    QImage symbol = image(name, pixels, colour);
    if (symbol.isNull()) {
        return;
    }
    symbol.setDevicePixelRatio(ratio);
    const QRectF target(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, symbol);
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
