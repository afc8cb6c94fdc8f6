#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace voltaro {

// An absolute URL in RFC 3986 syntax.
//
// What counts as a URL: an absolute URI (`scheme ":" hier-part ["?" query] ["#" fragment]`)
// whose every character is allowed in its component by RFC 3986. Characters outside that
// grammar (spaces, control characters, non-ASCII bytes, `<`, `>`, `"`, `{`, `}`, `|`, `\`, `^`,
// a backtick) must be percent-encoded, and every `%` must start a two-hex-digit escape. A
// port, when given, is at most 65535. Nothing is trimmed, decoded or normalised: the text is
// kept exactly as given, and the components are slices of it.
//
// `parseReference` also accepts a relative reference ("notes/1.2.html", "/a", "//host/x"); such
// a Url has an empty scheme and is relative until resolved against a base.
struct Url {
    // Scheme lower-cased (schemes are case-insensitive), e.g. "https"; empty for a relative
    // reference.
    std::string scheme;
    // The user information before "@" in the authority, as written.
    std::optional<std::string> userInfo;
    // Present when the URL has an authority ("//..."); may be empty ("file:///x"). IPv6
    // literals keep their brackets.
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    // As written, still percent-encoded; may be empty.
    std::string path;
    // Without the leading "?"; present-but-empty for "http://h/?".
    std::optional<std::string> query;
    // Without the leading "#".
    std::optional<std::string> fragment;
    // The full text.
    std::string text;

    // The URL, or nothing when `text` is not an absolute URL as described above.
    static std::optional<Url> parse(std::string_view text);

    // The URL or relative reference, or nothing when `text` is neither.
    static std::optional<Url> parseReference(std::string_view text);

    bool isRelative() const { return scheme.empty(); }
    const std::string& toString() const { return text; }

    // Resolves a URI reference (absolute, or relative such as "notes/1.html", "../a", "//h/x",
    // "?q", "#f") against this URL as its base, with RFC 3986 section 5.2 (dot segments
    // removed from the merged path). Nothing when `reference` is not a valid URI reference or
    // this Url is itself relative.
    std::optional<Url> resolved(std::string_view reference) const;

    friend bool operator==(const Url&, const Url&) = default;
};

} // namespace voltaro
