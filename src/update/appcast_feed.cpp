/*
 * Holds the construction of a release and the choice of how its notes are shown. The two depend on
 * each other: the constructor trims the summary, so the later choice can recognise a blank one by
 * testing for emptiness alone.
 */
#include "update/appcast_feed.h"

#include <utility>

#include "core/text.h"

namespace voltaro {

// A summary of blanks ends up present but empty, so equality still tells it apart from an absent
// one. Trimming reads the parameter only after the has-value test in the same expression.
AppcastItem::AppcastItem(
    std::optional<std::string> title_, std::optional<Date> publicationDate_,
    std::optional<std::string> summaryHTML_, std::optional<Url> releaseNotesURL_,
    std::optional<Url> fullReleaseNotesURL_, std::optional<Url> downloadURL_,
    std::optional<std::int64_t> archiveLength_, std::optional<std::string> mimeType_,
    AppVersion version_, std::optional<std::string> minimumSystemVersion_,
    std::optional<std::string> maximumSystemVersion_,
    std::optional<std::string> minimumUpdateVersion_, std::optional<std::string> edSignature_,
    std::optional<std::string> channel_, bool isCriticalUpdate_, bool isInformationOnly_)
    : title(std::move(title_)), publicationDate(publicationDate_),
      summaryHTML(summaryHTML_ ? std::optional<std::string>(text::trimmed(*summaryHTML_))
                               : std::nullopt),
      releaseNotesURL(std::move(releaseNotesURL_)),
      fullReleaseNotesURL(std::move(fullReleaseNotesURL_)), downloadURL(std::move(downloadURL_)),
      archiveLength(archiveLength_), mimeType(std::move(mimeType_)), version(std::move(version_)),
      minimumSystemVersion(std::move(minimumSystemVersion_)),
      maximumSystemVersion(std::move(maximumSystemVersion_)),
      minimumUpdateVersion(std::move(minimumUpdateVersion_)), edSignature(std::move(edSignature_)),
      channel(std::move(channel_)), isCriticalUpdate(isCriticalUpdate_),
      isInformationOnly(isInformationOnly_) {}

ReleaseNotesReference AppcastItem::releaseNotes() const {
    if (releaseNotesURL) {
        return ReleaseNotesLink{*releaseNotesURL};
    }
    // Both tests are needed: an absent summary must not be dereferenced, and a blank one was
    // trimmed to an empty string.
    if (summaryHTML && !summaryHTML->empty()) {
        return ReleaseNotesInlineHTML{*summaryHTML};
    }
    return NoReleaseNotes{};
}

} // namespace voltaro
