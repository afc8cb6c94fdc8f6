#include "naming/name_text.h"

#include "core/text.h"

namespace voltaro::nametext {
namespace {

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

bool isAscii(std::string_view s) {
    for (const char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

std::string_view trimmedView(std::string_view s) {
    return text::trimmedView(s);
}

bool isBlank(std::string_view s) {
    return trimmedView(s).empty();
}

std::string lowercased(std::string_view s) {
    if (!isAscii(s)) {
        return text::lowercased(s);
    }
    std::string out(s);
    for (char& c : out) {
        c = asciiLower(c);
    }
    return out;
}

int compareCaseInsensitive(std::string_view a, std::string_view b) {
    if (!isAscii(a) || !isAscii(b)) {
        return text::compareCaseInsensitive(a, b);
    }
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char ca = asciiLower(a[i]);
        const char cb = asciiLower(b[i]);
        if (ca != cb) {
            return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb) ? -1 : 1;
        }
    }
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() < b.size() ? -1 : 1;
}

bool equalsCaseInsensitive(std::string_view a, std::string_view b) {
    if (isAscii(a) && isAscii(b) && a.size() != b.size()) {
        return false;
    }
    return compareCaseInsensitive(a, b) == 0;
}

bool endsWithAsciiCaseInsensitive(std::string_view s, std::string_view asciiSuffix) {
    // No non-ASCII character lower-cases to an ASCII letter other than the Kelvin sign, which
    // is not in any suffix we test, so a byte-wise comparison of the tail is exact.
    if (s.size() < asciiSuffix.size()) {
        return false;
    }
    const auto tail = s.substr(s.size() - asciiSuffix.size());
    for (std::size_t i = 0; i < tail.size(); ++i) {
        if (asciiLower(tail[i]) != asciiLower(asciiSuffix[i])) {
            return false;
        }
    }
    return true;
}

std::size_t characterCount(std::string_view s) {
    // A CR LF pair is one character, so plain ASCII needs the full count only when it holds a CR.
    if (isAscii(s) && s.find('\r') == std::string_view::npos) {
        return s.size();
    }
    return text::graphemeCount(s);
}

bool isParenthesized(std::string_view s) {
    if (s.size() < 2 || s.front() != '(' || s.back() != ')') {
        return false;
    }
    if (isAscii(s)) {
        return true;
    }
    // A combining mark after "(" makes one character of the two; so can a prepended mark
    // before ")".
    const std::size_t count = text::graphemeCount(s);
    return count >= 2 && text::prefixGraphemes(s, 1) == "(" &&
           text::prefixGraphemes(s, count - 1).size() == s.size() - 1;
}

std::string_view lastPathComponent(std::string_view path) {
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') {
        --end;
    }
    if (end == 0) {
        return path.empty() ? path : path.substr(0, 1);
    }
    const auto body = path.substr(0, end);
    const auto slash = body.rfind('/');
    return slash == std::string_view::npos ? body : body.substr(slash + 1);
}

bool isAbsolute(std::string_view name) {
    return !name.empty() && name.front() == '/';
}

} // namespace voltaro::nametext
