/*
 * Builds the interface's fonts from the desktop's own families. The two helpers in Font pick a
 * design and pass through systemFont, which chooses the family, bounds the pixel size and applies
 * the settings shared by both designs.
 */
#include "ui/components/app_typeface.h"

#include <QFontDatabase>

#include <cmath>

namespace voltaro {

namespace AppTypeface {

const QString& display() {
    static const QString family = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    return family;
}

const QString& data() {
    static const QString family = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
    return family;
}

} // namespace AppTypeface

QFont systemFont(double size, QFont::Weight weight, FontDesign design) {
    QFont font;
    switch (design) {
    case FontDesign::standard:
    case FontDesign::display:
        font.setFamily(AppTypeface::display());
        break;
    case FontDesign::data:
        font.setFamily(AppTypeface::data());
        font.setStyleHint(QFont::Monospace);
        font.setFixedPitch(true);
        break;
    }
    // The range is tested before rounding, so no oversized value reaches the int conversion. NaN
    // fails both comparisons and keeps the initial 1, while 12.5 rounds to 13.
    int pixels = 1;
    if (size > 512) {
        pixels = 512;
    } else if (size >= 1) {
        pixels = static_cast<int>(std::lround(size));
    }
    font.setPixelSize(pixels);
    font.setWeight(weight);
    font.setKerning(true);
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

namespace Font {

QFont rounded(double size, QFont::Weight weight) {
    return systemFont(size, weight, FontDesign::display);
}

QFont mono(double size, QFont::Weight weight) {
    return systemFont(size, weight, FontDesign::data);
}

} // namespace Font

} // namespace voltaro
