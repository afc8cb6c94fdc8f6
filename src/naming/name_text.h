#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text helpers for the naming rules. They give the same answers as core/text.h but skip ICU for
// plain ASCII, which is nearly every process name; naming runs over whole windows of snapshots.
namespace voltaro::nametext {

bool isAscii(std::string_view s);
// The part of `s` left after removing Unicode white space and line breaks from both ends.
std::string_view trimmedView(std::string_view s);
bool isBlank(std::string_view s);
// Full Unicode lower-case mapping.
std::string lowercased(std::string_view s);
// Caseless three-way comparison: negative, 0 or positive.
int compareCaseInsensitive(std::string_view a, std::string_view b);
bool equalsCaseInsensitive(std::string_view a, std::string_view b);
// Case-insensitive test that `s` ends with the ASCII suffix `asciiSuffix`.
bool endsWithAsciiCaseInsensitive(std::string_view s, std::string_view asciiSuffix);
// Number of user-perceived characters.
std::size_t characterCount(std::string_view s);
// At least two characters, the first being "(" and the last ")".
bool isParenthesized(std::string_view s);
// The last component of a file path: trailing "/" are ignored, "/" alone stays "/", and a path
// without "/" is its own last component.
std::string_view lastPathComponent(std::string_view path);
bool isAbsolute(std::string_view name);

} // namespace voltaro::nametext
