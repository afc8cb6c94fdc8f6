#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/url.h"
#include "update/appcast_feed.h"

namespace voltaro {

// The feed could not be read: the XML was rejected, or a release has no version.
class AppcastParserError : public std::runtime_error {
public:
    enum class Kind { invalidXML, missingVersionString };

    static AppcastParserError invalidXML(std::string description);
    static AppcastParserError missingVersionString();

    Kind kind() const { return kind_; }
    // The XML parser's description for `invalidXML`; empty otherwise.
    const std::string& description() const { return description_; }

    friend bool operator==(const AppcastParserError& a, const AppcastParserError& b) {
        return a.kind_ == b.kind_ && a.description_ == b.description_;
    }

private:
    AppcastParserError(Kind kind, std::string description, const std::string& what);
    Kind kind_;
    std::string description_;
};

// Reads an RSS 2.0 update feed with the "brisol:" release attributes. The document is untrusted:
// entity declarations (and with them external entities and entity expansion bombs) are refused,
// nothing outside the given bytes is ever loaded.
class AppcastParser {
public:
    // Throws AppcastParserError. Relative links resolve against `baseURL` when given.
    AppcastFeed parse(std::string_view data, const std::optional<Url>& baseURL) const;
};

} // namespace voltaro
