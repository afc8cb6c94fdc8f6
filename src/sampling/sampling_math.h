#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

// Small numeric rules shared by the sampling code. Each comparison is written so that NaN lands
// where the rule wants it.
namespace voltaro {

// x when it is above 0, else 0; NaN gives 0.
inline double nonNegative(double x) {
    return x > 0.0 ? x : 0.0;
}

// x held to [0, 1]: 1 or more, and NaN, give 1; below 0 gives 0.
inline double unitFraction(double x) {
    if (std::isnan(x) || x >= 1.0) {
        return 1.0;
    }
    return x > 0.0 ? x : 0.0;
}

inline std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

} // namespace voltaro
