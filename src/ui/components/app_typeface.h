#pragma once

#include <QFont>
#include <QString>

// Font designs of the interface. Linux has no rounded system design: `display` is the desktop's
// default interface font and `data` its fixed-width font.
namespace voltaro {

enum class FontDesign {
    standard, // the default design
    display,
    data,
};

namespace AppTypeface {

// Font families, read from the font database once (thread-safe) and kept.
const QString& display();
const QString& data();

} // namespace AppTypeface

// The system font at `size` logical pixels (a point of the layout is a logical pixel) and
// `weight`, in `design`. A size that is not finite or below 1 is drawn at 1, above 512 at 512.
QFont systemFont(double size, QFont::Weight weight, FontDesign design = FontDesign::standard);

namespace Font {

QFont rounded(double size, QFont::Weight weight);
QFont mono(double size, QFont::Weight weight);

} // namespace Font

} // namespace voltaro
