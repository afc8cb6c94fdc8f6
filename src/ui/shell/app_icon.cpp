/*
 * Draws the bundled SVG at eight sizes into one icon, using the first candidate path that loads,
 * and returns none without a resources folder or a valid file.
 */
#include "ui/shell/app_icon.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace voltaro {

std::optional<QIcon> loadBundledIcon(const BundleInfo& bundle) {
    const auto resources = bundle.resourcesPath();
    if (!resources) {
        return std::nullopt;
    }
    // <prefix>/share/voltaro/resources beside <prefix>/share/icons, where the desktop entry's
    // icon lies; the resources' own copy when the hicolor folder was not laid out.
    const QString folder = QString::fromStdString(*resources);
    const QStringList candidates = {
        folder + QStringLiteral("/../../icons/hicolor/scalable/apps/voltaro.svg"),
        folder + QStringLiteral("/desktop/voltaro.svg"),
    };
    for (const QString& path : candidates) {
        QSvgRenderer svg(path);
        // A missing file also leaves the renderer invalid, so the next candidate gets its turn.
        if (!svg.isValid()) {
            continue;
        }
        QIcon icon;
        for (const int side : {16, 22, 24, 32, 48, 64, 128, 256}) {
            QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
            // A new QImage holds uninitialised pixels, which would show wherever the drawing
            // paints nothing.
            image.fill(Qt::transparent);
            QPainter painter(&image);
            svg.render(&painter);
            // Painting ends before the image is converted to a pixmap.
            painter.end();
            icon.addPixmap(QPixmap::fromImage(image));
        }
        return icon;
    }
    return std::nullopt;
}

} // namespace voltaro
