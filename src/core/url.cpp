/*
 * Splits URI references into components, checks their characters and resolves one reference
 * against another. Both parse functions go through build, which calls split, then validReference,
 * and only then copies the slices into a Url. Until that copy, the components are views into the
 * input text, which must stay alive. Url::resolved splits its own text and the reference, picks
 * components from each, joins them and parses the result again, so a resolved Url passes the same
 * checks as a parsed one.
 */
#include "core/url.h"

#include <string>

namespace voltaro {

namespace {

// Compares plain ASCII ranges, so the answer does not depend on the C locale and bytes of
// non-ASCII characters are refused.
bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isUnreserved(char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
    switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
        return true;
    default:
        return false;
    }
}

// Checks that every character of `s` is either a valid percent escape or accepted by `allowed`.
template <typename Allowed> bool validChars(std::string_view s, Allowed allowed) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            // Both digits must lie inside the component: "%4" at its end is refused. After a good
            // escape i skips the two digits, and allowed is never asked about "%".
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
                return false;
            }
            i += 2;
        } else if (!allowed(c)) {
            return false;
        }
    }
    return true;
}

bool isPChar(char c) {
    return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@';
}
bool isPathChar(char c) {
    return isPChar(c) || c == '/';
}
// Also used for fragments, which take the same characters. As "#" is not among them, a second "#"
// in a reference makes it invalid.
bool isQueryChar(char c) {
    return isPChar(c) || c == '/' || c == '?';
}

// The five components of a URI reference, as slices of its text.
struct Parts {
    // An empty optional means the component is absent, which differs from present but empty when a
    // reference is resolved. A path is always there, if only as an empty string.
    std::optional<std::string_view> scheme;
    std::optional<std::string_view> authority;
    std::string_view path;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
};

Parts split(std::string_view s) {
    Parts p;
    if (!s.empty() && isAlpha(s[0])) {
        std::size_t i = 1;
        while (i < s.size() &&
               (isAlpha(s[i]) || isDigit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) {
            ++i;
        }
        // The scan must stop right at ":" to count as a scheme. In "a/b:c" it stops at "/", so the
        // whole text stays a path.
        if (i < s.size() && s[i] == ':') {
            p.scheme = s.substr(0, i);
            s.remove_prefix(i + 1);
        }
    }
    if (s.starts_with("//")) {
        s.remove_prefix(2);
        const auto end = s.find_first_of("/?#");
        p.authority = s.substr(0, end);
        s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    }
    const auto pathEnd = s.find_first_of("?#");
    p.path = s.substr(0, pathEnd);
    s.remove_prefix(pathEnd == std::string_view::npos ? s.size() : pathEnd);
    if (s.starts_with('?')) {
        const auto end = s.find('#');
        // The position of "#" counts the leading "?", hence one less for the length: in "?q#f" end
        // is 2 and the query is the 1 character "q".
        p.query = s.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
        s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    }
    if (s.starts_with('#')) {
        p.fragment = s.substr(1);
    }
    return p;
}

struct Authority {
    std::optional<std::string_view> userInfo;
    std::string_view host;
    std::optional<std::uint16_t> port;
};

std::optional<Authority> parseAuthority(std::string_view s) {
    Authority a;
    // The first "@" ends the user information. A second one lands in the host or port, where it is
    // not an allowed character, and the authority is refused.
    if (const auto at = s.find('@'); at != std::string_view::npos) {
        a.userInfo = s.substr(0, at);
        s.remove_prefix(at + 1);
        if (!validChars(*a.userInfo,
                        [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; })) {
            return std::nullopt;
        }
    }
    std::string_view portText;
    bool hasPort = false;
    if (s.starts_with('[')) {
        // The brackets must hold at least one character: in "[]" close is 1 and the host is
        // refused. For "[::1]:80" close is 4, the host is "[::1]" and inner is "::1". Colons
        // inside the brackets are thus never taken for the port's.
        const auto close = s.find(']');
        if (close == std::string_view::npos || close < 2) {
            return std::nullopt;
        }
        a.host = s.substr(0, close + 1);
        const auto inner = s.substr(1, close - 1);
        for (const char c : inner) {
            if (!(isUnreserved(c) || isSubDelim(c) || c == ':')) {
                return std::nullopt;
            }
        }
        s.remove_prefix(close + 1);
        if (!s.empty()) {
            if (s[0] != ':') {
                return std::nullopt;
            }
            hasPort = true;
            portText = s.substr(1);
        }
    } else {
        const auto colon = s.find(':');
        a.host = s.substr(0, colon);
        if (colon != std::string_view::npos) {
            hasPort = true;
            portText = s.substr(colon + 1);
        }
        if (!validChars(a.host, [](char c) { return isUnreserved(c) || isSubDelim(c); })) {
            return std::nullopt;
        }
    }
    // A colon with nothing after it is accepted and leaves the port unset, as if "h:" were "h".
    if (hasPort && !portText.empty()) {
        unsigned value = 0;
        for (const char c : portText) {
            if (!isDigit(c)) {
                return std::nullopt;
            }
            value = value * 10 + static_cast<unsigned>(c - '0');
            // Tested after every digit, so value never grows past 655359 and a long run of digits
            // cannot overflow it. Leading zeros are accepted: "0080" is 80.
            if (value > 65535) {
                return std::nullopt;
            }
        }
        a.port = static_cast<std::uint16_t>(value);
    }
    return a;
}

bool validReference(const Parts& p) {
    if (p.authority && !parseAuthority(*p.authority)) {
        return false;
    }
    if (!validChars(p.path, isPathChar)) {
        return false;
    }
    // A relative path's first segment cannot hold ":" (it would read as a scheme).
    if (!p.scheme && !p.authority) {
        // This is reached when the text before ":" could not be a scheme: "1:b" is refused, while
        // "./1:b" passes because its first segment is ".".
        const auto firstSegment = p.path.substr(0, p.path.find('/'));
        if (firstSegment.find(':') != std::string_view::npos) {
            return false;
        }
    }
    if (p.query && !validChars(*p.query, isQueryChar)) {
        return false;
    }
    if (p.fragment && !validChars(*p.fragment, isQueryChar)) {
        return false;
    }
    return true;
}

// Moves segments from in to out, and each ".." takes the last one back. For "/a/b/../c" out grows
// to "/a/b", shrinks to "/a" and ends as "/a/c".
std::string removeDotSegments(std::string_view in) {
    std::string out;
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {
            // Removes "/." but keeps the second slash, which begins the next segment.
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../") || in == "/..") {
            if (in == "/..") {
                in = "/";
            } else {
                in.remove_prefix(3);
            }
            // Drops the last segment together with its slash. When out is empty there is nothing
            // to drop, so "/../a" becomes "/a" and cannot climb above the root.
            const auto last = out.rfind('/');
            out.erase(last == std::string::npos ? 0 : last);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // A segment carries its leading slash and stops before the next one. Searching from 1
            // skips that leading slash; from 0 it would find the slash itself, take an empty
            // segment and loop forever.
            const auto next = in.find('/', in.starts_with('/') ? 1 : 0);
            const auto segment = in.substr(0, next);
            out.append(segment);
            in.remove_prefix(segment.size());
        }
    }
    return out;
}

std::string lowercasedAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

} // namespace

namespace {

std::optional<Url> build(std::string_view text, bool requireScheme) {
    const Parts p = split(text);
    if ((requireScheme && !p.scheme) || !validReference(p)) {
        return std::nullopt;
    }
    Url url;
    if (p.scheme) {
        url.scheme = lowercasedAscii(*p.scheme);
    }
    if (p.authority) {
        // validReference has already parsed this same slice, so the result holds a value and is
        // used without a check.
        const auto authority = parseAuthority(*p.authority);
        if (authority->userInfo) {
            url.userInfo = std::string(*authority->userInfo);
        }
        url.host = std::string(authority->host);
        url.port = authority->port;
    }
    url.path = std::string(p.path);
    if (p.query) {
        url.query = std::string(*p.query);
    }
    if (p.fragment) {
        url.fragment = std::string(*p.fragment);
    }
    url.text = std::string(text);
    return url;
}

} // namespace

std::optional<Url> Url::parse(std::string_view text) {
    return build(text, true);
}

std::optional<Url> Url::parseReference(std::string_view text) {
    return build(text, false);
}

std::optional<Url> Url::resolved(std::string_view reference) const {
    const Parts r = split(reference);
    if (isRelative() || !validReference(r)) {
        return std::nullopt;
    }
    // Splits the stored text again to get views of it. They point into this Url and the reference,
    // and both must last until out has been joined.
    const Parts base = split(text);

    std::string_view scheme;
    std::optional<std::string_view> authority;
    std::string path;
    std::optional<std::string_view> query;
    // A reference with a scheme of its own takes nothing from the base, even when the two schemes
    // are equal.
    if (r.scheme) {
        scheme = *r.scheme;
        authority = r.authority;
        path = removeDotSegments(r.path);
        query = r.query;
    } else {
        scheme = *base.scheme;
        if (r.authority) {
            authority = r.authority;
            path = removeDotSegments(r.path);
            query = r.query;
        } else {
            authority = base.authority;
            if (r.path.empty()) {
                path = std::string(base.path);
                query = r.query ? r.query : base.query;
            } else {
                if (r.path.starts_with('/')) {
                    path = removeDotSegments(r.path);
                } else {
                    std::string merged;
                    if (base.authority && base.path.empty()) {
                        merged = "/";
                    } else if (const auto slash = base.path.rfind('/');
                               slash != std::string_view::npos) {
                        // Keeps the base path up to its last slash: "/a/b" with "../c" merges to
                        // "/a/../c" and becomes "/c". A base path without a slash, as in
                        // "mailto:x", is replaced whole.
                        merged = std::string(base.path.substr(0, slash + 1));
                    }
                    merged.append(r.path);
                    path = removeDotSegments(merged);
                }
                query = r.query;
            }
        }
    }

    std::string out(scheme);
    out.push_back(':');
    if (authority) {
        out.append("//");
        out.append(*authority);
    } else if (path.starts_with("//")) {
        // Without an authority, a path starting with "//" would read back as one.
        out.append("/.");
    }
    out.append(path);
    if (query) {
        out.push_back('?');
        out.append(*query);
    }
    // The fragment comes from the reference alone; the base's own is dropped.
    if (r.fragment) {
        out.push_back('#');
        out.append(*r.fragment);
    }
    return parse(out);
}

} // namespace voltaro
