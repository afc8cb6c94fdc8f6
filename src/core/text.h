#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Unicode-aware text helpers. All strings are UTF-8; malformed sequences read as U+FFFD.
namespace voltaro::text {

// Removes Unicode white space and line breaks from both ends.
std::string trimmed(std::string_view s);
// The same, as a part of `s`.
std::string_view trimmedView(std::string_view s);
// True when the string is empty after trimming.
bool isBlank(std::string_view s);
// Full Unicode lower-case mapping (locale-independent), e.g. "ß" stays "ß", "İ" becomes "i̇".
std::string lowercased(std::string_view s);
std::string uppercased(std::string_view s);
// Full case folding, for caseless comparison and containment.
std::string caseFolded(std::string_view s);
// Caseless three-way comparison (negative, 0, positive) by full case folding.
int compareCaseInsensitive(std::string_view a, std::string_view b);
bool equalsCaseInsensitive(std::string_view a, std::string_view b);
bool containsCaseInsensitive(std::string_view haystack, std::string_view needle);
// Number of user-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view s);
// The first `count` grapheme clusters of `s`.
std::string prefixGraphemes(std::string_view s, std::size_t count);
// Unicode normalization form C.
std::string nfc(std::string_view s);

// The lines of `text`, split at every line break (LF, VT, FF, CR, CRLF, NEL, LS, PS), empty
// lines dropped.
std::vector<std::string_view> nonEmptyLines(std::string_view text);
// The pieces of `text` between `separator` bytes, empty pieces dropped.
std::vector<std::string_view> nonEmptyPieces(std::string_view text, char separator);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

} // namespace voltaro::text
