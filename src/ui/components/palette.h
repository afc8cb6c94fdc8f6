#pragma once

#include <QColor>
#include <QPalette>

class QApplication;

// The colour tokens every view reads. Fixed tokens are sRGB constants; system tokens are this
// program's dark appearance (the application always runs dark), except `primary600`, the
// accent colour, which follows the highlight colour of the application palette at the time of
// the read, so the user's accent setting shows through.
namespace voltaro::Palette {

const QColor& primary100();
const QColor& primary200();
const QColor& primary300();
const QColor& primary400();
const QColor& primary500();
QColor primary600();
const QColor& primary700();
const QColor& primary800();
const QColor& primary900();
const QColor& accent100();
const QColor& accent200();
const QColor& accent300();
const QColor& accent400();
const QColor& accent500();
const QColor& accent600();
const QColor& accent700();
const QColor& accent800();
const QColor& accent900();
const QColor& bgPrimary();
const QColor& bgSecondary();
const QColor& bgPanel();
const QColor& surface();
const QColor& surfaceElevated();
const QColor& border();
const QColor& green();
const QColor& amber();
const QColor& cyan();
const QColor& coral();
const QColor& purple();
const QColor& textPrimary();
const QColor& textSecondary();
const QColor& textTertiary();

} // namespace voltaro::Palette

namespace voltaro {

// The named system colours of the dark appearance that the tokens are made of; views that need
// a system colour without a token (the terminate button's red, the bars' orange) read these.
namespace SystemColors {

const QColor& windowBackground();
const QColor& underPageBackground();
const QColor& controlBackground();
const QColor& separator();
const QColor& label();
const QColor& secondaryLabel();
const QColor& tertiaryLabel();
const QColor& green();
const QColor& orange();
const QColor& cyan();
const QColor& red();
const QColor& purple();
// The default accent, used where the application palette offers none.
const QColor& defaultAccent();
// The accent colour now: the application palette's highlight.
QColor accent();

} // namespace SystemColors

// `colour` with its alpha multiplied by `opacity`.
QColor withOpacity(const QColor& colour, double opacity);

// The dark Fusion palette built from the system colours, keeping `base`'s highlight (the
// platform's accent) when it has one.
QPalette darkApplicationPalette(const QPalette& base);
// Switches the application to the Fusion style with the dark palette.
void applyDarkAppearance(QApplication& application);
// The desktop's own palette, as it was before applyDarkAppearance replaced it (the application's
// palette until then): what the desktop's panel looks like when nothing better says.
QPalette desktopPalette();

} // namespace voltaro
