#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/date.h"
#include "core/url.h"
#include "update/appcast_feed.h"

namespace voltaro {

// A release while its elements are being read.
struct PartialItem {
    std::optional<std::string> title;
    std::optional<Date> publicationDate;
    std::optional<std::string> summaryHTML;
    std::optional<Url> releaseNotesURL;
    std::optional<Url> fullReleaseNotesURL;
    std::optional<std::string> downloadURLString;
    std::optional<std::int64_t> archiveLength;
    std::optional<std::string> mimeType;
    std::optional<std::string> versionString;
    std::optional<std::string> shortVersionString;
    std::optional<std::string> minimumSystemVersion;
    std::optional<std::string> maximumSystemVersion;
    std::optional<std::string> minimumUpdateVersion;
    std::optional<std::string> edSignature;
    std::optional<std::string> channel;
    bool isCriticalUpdate = false;
    bool isInformationOnly = false;

    // Throws AppcastParserError::missingVersionString when there is no version text.
    AppcastItem makeItem(const std::optional<Url>& baseURL) const;
};

// Attributes of one element, names as written, in document order.
using XmlAttributes = std::vector<std::pair<std::string, std::string>>;

// The event handler of one feed parse.
class ParserDelegate {
public:
    explicit ParserDelegate(std::optional<Url> baseURL) : baseURL_(std::move(baseURL)) {}

    void elementStarted(std::string_view name, const XmlAttributes& attributes);
    void characters(std::string_view text) { currentText_.append(text); }
    void elementEnded(std::string_view name);

    // Assembles the collected releases in order; throws AppcastParserError.
    AppcastFeed makeFeed() const;

    // The part of a name after its first ":".
    static std::string_view localName(std::string_view name);
    // The exact name first, then any attribute with the same local name.
    static const std::string* lookup(std::string_view attribute, const XmlAttributes& attributes);
    // An absolute URL unchanged; otherwise the text resolved against the base, or taken as a
    // relative reference when there is no base.
    static std::optional<Url> resolveURL(std::string_view text, const std::optional<Url>& baseURL);
    // RFC 822 ("Tue, 05 Mar 2024 10:00:00 +0000") or ISO 8601 with a zone
    // ("2024-03-05T10:00:00Z"); English names, no locale.
    static std::optional<Date> parseDate(std::string_view trimmedText);
    static std::optional<Date> parseRFC822Date(std::string_view text);
    static std::optional<Date> parseISO8601Date(std::string_view text);
    // A signed 64-bit decimal: an optional sign, then digits only.
    static std::optional<std::int64_t> parseLength(std::string_view text);

private:
    void applyEnclosure(const XmlAttributes& attributes);
    void itemElementEnded(std::string_view name, const std::string& text);

    std::optional<Url> baseURL_;
    std::optional<std::string> feedTitle_;
    std::optional<Url> feedLink_;
    std::vector<PartialItem> items_;
    std::optional<PartialItem> currentItem_;
    std::string currentText_;
    // How many elements are open, and how many were when the open release began.
    std::size_t depth_ = 0;
    std::size_t itemDepth_ = 0;
};

} // namespace voltaro
