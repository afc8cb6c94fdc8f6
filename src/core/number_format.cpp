/*
 * Turns doubles into text through fmt, whose default formatting ignores the process locale.
 */
#include "core/number_format.h"

#include <cmath>
#include <fmt/format.h>

namespace voltaro::numfmt {

std::string defaultTextForm(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    std::string s = fmt::format("{}", value);
    // fmt writes 1.0 as "1", which gains ".0" here; "1e+20" contains an 'e' and stays unchanged.
    if (s.find_first_of(".e") == std::string::npos) {
        s += ".0";
    }
    return s;
}

std::string fixed(double value, int decimals) {
    return fmt::format("{:.{}f}", value, decimals);
}

} // namespace voltaro::numfmt
