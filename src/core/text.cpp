/*
 * Trims, cuts, case-maps, compares and measures UTF-8 text with the help of ICU. Work that needs
 * Unicode string rules goes through toUnicode into UTF-16 and, where text is the result, back
 * through toUtf8. Trimming and cutting read the bytes in place and return views into the caller's
 * text, which must outlive them. When ICU gives no break iterator or normalizer, the functions
 * fall back to a coarser answer and report no error. Nothing is kept between calls.
 */
#include "core/text.h"

#include <algorithm>
#include <memory>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace voltaro::text {
namespace {

icu::UnicodeString toUnicode(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string toUtf8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

bool isTrimmable(UChar32 c) {
    // White_Space covers the line breaks too (LF, CR, NEL, LS, PS).
    return u_isUWhiteSpace(c) != 0;
}

} // namespace

std::string trimmed(std::string_view s) {
    return std::string(trimmedView(s));
}

// Walks inwards from both ends one code point at a time, never copying. For " a " begin stops at 1
// and end at 2, so the result is the one byte at offset 1. Text of white space alone ends with
// begin equal to end, an empty view.
std::string_view trimmedView(std::string_view s) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const auto length = static_cast<int32_t>(s.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        // A malformed sequence decodes as a negative value and stops the trimming like a visible
        // character, so broken bytes are kept.
        if (c < 0 || !isTrimmable(c)) {
            break;
        }
        begin = next;
    }
    int32_t end = length;
    // Stopping at begin keeps the backward walk out of what the forward walk has already dropped,
    // so the length below cannot go negative.
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, 0, previous, c);
        if (c < 0 || !isTrimmable(c)) {
            break;
        }
        end = previous;
    }
    return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

bool isBlank(std::string_view s) {
    return trimmed(s).empty();
}

// The root locale keeps the result the same on every machine: "I" becomes "i" even where the
// user's language is Turkish.
std::string lowercased(std::string_view s) {
    auto u = toUnicode(s);
    u.toLower(icu::Locale::getRoot());
    return toUtf8(u);
}

std::string uppercased(std::string_view s) {
    auto u = toUnicode(s);
    u.toUpper(icu::Locale::getRoot());
    return toUtf8(u);
}

// Folding can change the length: "ß" becomes "ss". Offsets in the folded text therefore do not
// apply to the original.
std::string caseFolded(std::string_view s) {
    auto u = toUnicode(s);
    u.foldCase(U_FOLD_CASE_DEFAULT);
    return toUtf8(u);
}

int compareCaseInsensitive(std::string_view a, std::string_view b) {
    const auto ua = toUnicode(a);
    const auto ub = toUnicode(b);
    const int8_t r = ua.caseCompare(ub, U_FOLD_CASE_DEFAULT);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

bool equalsCaseInsensitive(std::string_view a, std::string_view b) {
    return compareCaseInsensitive(a, b) == 0;
}

// Folds both sides and searches the bytes, so "STRASSE" contains "ß": the needle "ss" is found in
// "strasse".
bool containsCaseInsensitive(std::string_view haystack, std::string_view needle) {
    if (needle.empty()) {
        return true;
    }
    return caseFolded(haystack).find(caseFolded(needle)) != std::string::npos;
}

std::size_t graphemeCount(std::string_view s) {
    if (s.empty()) {
        return 0;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        // Without a break iterator this counts code points, so an "e" followed by a combining
        // accent counts as 2 instead of 1.
        return static_cast<std::size_t>(toUnicode(s).countChar32());
    }
    const auto u = toUnicode(s);
    // The iterator reads from u while it walks, so u must stay alive and unchanged until the loop
    // is done.
    it->setText(u);
    std::size_t count = 0;
    // The first next() moves past the start of the text to the end of the first cluster, so each
    // boundary returned closes exactly one cluster.
    for (int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next()) {
        ++count;
    }
    return count;
}

std::string prefixGraphemes(std::string_view s, std::size_t count) {
    if (count == 0 || s.empty()) {
        return {};
    }
    // Between two ASCII characters there is always a break, except inside CR LF: a prefix whose
    // next character is ASCII too needs no break iterator (building one costs far more).
    const std::size_t checked = std::min(s.size(), count + 1);
    // One character beyond the prefix is checked because it may be a combining mark that belongs
    // to the last cluster. With count 3, "abcd" is cut here to "abc", while "abc" followed by a
    // combining accent takes the slow path. A text shorter than count is checked whole and
    // returned whole.
    if (std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(checked),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\r'; })) {
        return std::string(s.substr(0, count));
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    const auto u = toUnicode(s);
    if (U_FAILURE(status) || !it) {
        // Counts code points instead of clusters, so the cut may fall inside a cluster but not
        // inside a surrogate pair.
        return toUtf8(u.tempSubString(0, u.moveIndex32(0, static_cast<int32_t>(count))));
    }
    it->setText(u);
    // Starts at the full length so that a text with fewer than count clusters comes back whole.
    int32_t end = u.length();
    std::size_t seen = 0;
    for (int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next()) {
        if (++seen == count) {
            end = p;
            break;
        }
    }
    return toUtf8(u.tempSubString(0, end));
}

// Returns the input bytes as given when ICU fails. The normalizer is a shared instance owned by
// ICU and must not be deleted.
std::string nfc(std::string_view s) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || normalizer == nullptr) {
        return std::string(s);
    }
    const auto u = toUnicode(s);
    auto out = normalizer->normalize(u, status);
    if (U_FAILURE(status)) {
        return std::string(s);
    }
    return toUtf8(out);
}

std::vector<std::string_view> nonEmptyLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    // Ends the line at end and moves both start and i to next, the first byte after the break. For
    // "a\r\n\nb" the cuts are (1, 3), which keeps "a", and (3, 4), which is empty and dropped.
    auto cut = [&](std::size_t end, std::size_t next) {
        if (end > start) {
            lines.push_back(text.substr(start, end - start));
        }
        start = next;
        i = next;
    };
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\v' || c == '\f') {
            cut(i, i + 1);
        } else if (c == '\r') {
            // Below, NEL is the bytes C2 85, and LS and PS are E2 80 A8 and E2 80 A9. The length
            // checks come first so that a text cut off inside such a sequence is not read past its
            // end.
            cut(i, i + 1 < text.size() && text[i + 1] == '\n' ? i + 2 : i + 1);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) == 0x85) {
            cut(i, i + 2);
        } else if (c == 0xE2 && i + 2 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            cut(i, i + 3);
        } else {
            ++i;
        }
    }
    // Adds a last line that has no break after it; when the text ends in a break, start is already
    // at the end and nothing is added.
    cut(text.size(), text.size());
    return lines;
}

std::vector<std::string_view> nonEmptyPieces(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // The piece that reaches the end of the text sets start to size + 1, which ends the loop. For
    // "a,,b" start goes 0, 2, 3, 5, and the empty piece at 2 is dropped.
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        if (end > start) {
            pieces.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return pieces;
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.starts_with(prefix);
}
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.ends_with(suffix);
}

} // namespace voltaro::text
