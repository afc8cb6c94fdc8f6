#pragma once

#include <QColor>
#include <QImage>
#include <QRectF>
#include <QString>

class QPainter;

namespace voltaro {

// The program's own drawn symbols ("xmark", "chevron.right", "bolt.fill", ...), SVG files
// embedded as Qt resources, drawn in one colour. Every function is safe on any thread.
namespace SystemSymbol {

bool exists(const QString& name);
// The symbol of `name` drawn in `colour`, fitted into `pixelSize` × `pixelSize` and centred;
// a null image for an unknown name. Drawn once per name, size and colour, then kept.
QImage image(const QString& name, int pixelSize, const QColor& colour);
// The same image drawn afresh, bypassing what is kept.
QImage drawImage(const QString& name, int pixelSize, const QColor& colour);
// Draws the symbol fitted into `box` (logical pixels) at the painter's device pixel ratio.
// Unknown names draw nothing.
void paint(QPainter& painter, const QString& name, const QRectF& box, const QColor& colour);
// The symbol box of a symbol set in a font of `pointSize`.
double boxSide(double pointSize);

} // namespace SystemSymbol

// A full-colour image of the embedded resource file `resourceName` (an SVG under the icons
// prefix) at `pixelSize`; a null image when it is missing.
QImage embeddedIconImage(const QString& resourceName, int pixelSize);

} // namespace voltaro
