#pragma once

#include <string>

// Locale-free number text. The process locale never changes what these return.
namespace voltaro::numfmt {

// The shortest text that reads back as the same double, with ".0" when the value is whole
// ("1.0", "0.1", "1e+20", "-0.0", "nan", "inf").
std::string defaultTextForm(double value);
// Fixed notation with `decimals` digits after the point ("%.*f" in the C locale).
std::string fixed(double value, int decimals);

} // namespace voltaro::numfmt
