#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/date.h"
#include "core/url.h"
#include "update/app_version.h"

namespace voltaro {

// How to show an item's release notes.
struct ReleaseNotesLink {
    Url url;
    friend bool operator==(const ReleaseNotesLink&, const ReleaseNotesLink&) = default;
};
struct ReleaseNotesInlineHTML {
    std::string html;
    friend bool operator==(const ReleaseNotesInlineHTML&, const ReleaseNotesInlineHTML&) = default;
};
struct NoReleaseNotes {
    friend bool operator==(const NoReleaseNotes&, const NoReleaseNotes&) = default;
};
using ReleaseNotesReference =
    std::variant<ReleaseNotesLink, ReleaseNotesInlineHTML, NoReleaseNotes>;

// One release of the update feed.
struct AppcastItem {
    std::optional<std::string> title;
    std::optional<Date> publicationDate;
    std::optional<std::string> summaryHTML;
    std::optional<Url> releaseNotesURL;
    std::optional<Url> fullReleaseNotesURL;
    std::optional<Url> downloadURL;
    std::optional<std::int64_t> archiveLength;
    std::optional<std::string> mimeType;
    AppVersion version;
    std::optional<std::string> minimumSystemVersion;
    std::optional<std::string> maximumSystemVersion;
    std::optional<std::string> minimumUpdateVersion;
    std::optional<std::string> edSignature;
    std::optional<std::string> channel;
    bool isCriticalUpdate = false;
    bool isInformationOnly = false;

    // Stores every value unchanged except the summary, which is trimmed (a blank summary
    // becomes empty and stays present).
    AppcastItem(std::optional<std::string> title, std::optional<Date> publicationDate,
                std::optional<std::string> summaryHTML, std::optional<Url> releaseNotesURL,
                std::optional<Url> fullReleaseNotesURL, std::optional<Url> downloadURL,
                std::optional<std::int64_t> archiveLength, std::optional<std::string> mimeType,
                AppVersion version, std::optional<std::string> minimumSystemVersion,
                std::optional<std::string> maximumSystemVersion,
                std::optional<std::string> minimumUpdateVersion,
                std::optional<std::string> edSignature, std::optional<std::string> channel,
                bool isCriticalUpdate, bool isInformationOnly);

    // The release-notes page when there is one, else a non-empty summary, else none.
    ReleaseNotesReference releaseNotes() const;

    friend bool operator==(const AppcastItem&, const AppcastItem&) = default;
};

// A parsed update feed: its own title and link and its releases in document order.
struct AppcastFeed {
    std::optional<std::string> title;
    std::optional<Url> link;
    std::vector<AppcastItem> items;

    friend bool operator==(const AppcastFeed&, const AppcastFeed&) = default;
};

// A release found newer than the installed version and applicable to this installation.
struct AvailableAppUpdate {
    AppcastItem item;
    AppVersion installedVersion;

    friend bool operator==(const AvailableAppUpdate&, const AvailableAppUpdate&) = default;
};

} // namespace voltaro
