/*
 * Reads signed decimal integers from text, either at a moving position or as the whole text.
 */
#include "core/decimal_integer.h"

#include <charconv>

namespace voltaro {

std::optional<std::int64_t> scanDecimalInteger(std::string_view text, std::size_t& position) {
    const std::size_t start = position;
    std::size_t i = position;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    const std::size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        ++i;
    }
    // Moved before the checks, so a failed read of "+x" still leaves the position after the sign.
    position = i;
    if (i == digits) {
        return std::nullopt;
    }
    // from_chars takes a '-' but not a '+'.
    const char* first = text.data() + (text[start] == '+' ? digits : start);
    const char* last = text.data() + i;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    // A value too large for 64 bits fails here: 9223372036854775808 gives nothing, while the same
    // digits after '-' fit.
    if (error != std::errc() || end != last) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::int64_t> parseDecimalInteger(std::string_view text) {
    std::size_t position = 0;
    auto value = scanDecimalInteger(text, position);
    if (position != text.size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace voltaro
