#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace voltaro {

// Reads an optional '+' or '-' followed by ASCII digits starting at `position`, as a 64-bit
// integer. Nothing when there is no digit or the value does not fit (the most negative value
// does). `position` moves past the sign and the digits, also when the read fails. White space is
// not skipped and the locale is never read.
std::optional<std::int64_t> scanDecimalInteger(std::string_view text, std::size_t& position);

// The whole text read by scanDecimalInteger; nothing when anything follows the digits.
std::optional<std::int64_t> parseDecimalInteger(std::string_view text);

} // namespace voltaro
