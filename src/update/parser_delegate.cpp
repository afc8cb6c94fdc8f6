/*
 * Turns XML element events into the releases of a feed. The start of an element clears the text
 * buffer and takes what its attributes carry; its end trims the collected text and stores it in
 * the open item or, outside items, in the feed. Finished items wait in document order until
 * makeFeed converts them, so a missing version is reported only then. Names match by their local
 * part, whatever the prefix. A date or link that cannot be read leaves its field absent instead of
 * failing the feed.
 */
#include "update/parser_delegate.h"

#include <array>

#include "core/decimal_integer.h"
#include "core/text.h"
#include "update/appcast_parser.h"

namespace voltaro {

// Converts the collected strings into a finished release. The download link is resolved here,
// whereas the release-notes links were resolved as their elements ended.
AppcastItem PartialItem::makeItem(const std::optional<Url>& baseURL) const {
    // Only the text as written counts: a version of blanks passes and trims to empty later.
    if (!versionString || versionString->empty()) {
        throw AppcastParserError::missingVersionString();
    }
    std::optional<Url> downloadURL;
    if (downloadURLString) {
        downloadURL = ParserDelegate::resolveURL(*downloadURLString, baseURL);
    }
    // The version string is the build number and also stands in for a missing short version: "412"
    // alone gives 412 for both, while "2.1" with "412" gives short version 2.1 and build 412.
    AppVersion version(shortVersionString ? *shortVersionString : *versionString, *versionString);
    return AppcastItem(title, publicationDate, summaryHTML, releaseNotesURL, fullReleaseNotesURL,
                       std::move(downloadURL), archiveLength, mimeType, std::move(version),
                       minimumSystemVersion, maximumSystemVersion, minimumUpdateVersion,
                       edSignature, channel, isCriticalUpdate, isInformationOnly);
}

std::string_view ParserDelegate::localName(std::string_view name) {
    // Only the first colon splits: "brisol:version" gives "version", and "a:b:c" gives "b:c".
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

const std::string* ParserDelegate::lookup(std::string_view attribute,
                                          const XmlAttributes& attributes) {
    // An exact name wins over a mere local match, wherever it stands. With version="1" before
    // brisol:version="2", asking for "brisol:version" finds 2. The returned pointer refers into
    // the attribute list and lasts only as long as that does.
    for (const auto& [name, value] : attributes) {
        if (name == attribute) {
            return &value;
        }
    }
    const auto wanted = localName(attribute);
    // The second pass accepts any prefix or none and takes the first match in list order.
    for (const auto& [name, value] : attributes) {
        if (localName(name) == wanted) {
            return &value;
        }
    }
    return nullptr;
}

std::optional<Url> ParserDelegate::resolveURL(std::string_view text,
                                              const std::optional<Url>& baseURL) {
    // Text that is already absolute ignores the base. Only other text is resolved against it or,
    // with no base, parsed as a bare reference.
    if (auto absolute = Url::parse(text)) {
        return absolute;
    }
    if (!baseURL) {
        return Url::parseReference(text);
    }
    return baseURL->resolved(text);
}

namespace {

// A cursor over ASCII date text.
class Scanner {
public:
    // Keeps a view, so the text must outlive the scanner.
    explicit Scanner(std::string_view s) : s_(s) {}
    bool atEnd() const { return i_ == s_.size(); }
    // A mismatch leaves the cursor in place, so a caller can try another character, as zoneOffset
    // does with '+' and then '-'.
    bool literal(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    // One or more spaces.
    bool spaces() {
        const auto start = i_;
        while (i_ < s_.size() && s_[i_] == ' ') {
            ++i_;
        }
        return i_ > start;
    }
    // Between `minDigits` and `maxDigits` decimal digits.
    std::optional<int> number(std::size_t minDigits, std::size_t maxDigits) {
        // Reading stops at maxDigits and leaves the rest: number(2, 2) on "123" gives 12, and the
        // "3" then fails the separator the caller expects. Callers ask for at most four digits, so
        // the int cannot overflow.
        int value = 0;
        std::size_t count = 0;
        while (i_ < s_.size() && count < maxDigits && s_[i_] >= '0' && s_[i_] <= '9') {
            value = value * 10 + (s_[i_] - '0');
            ++i_;
            ++count;
        }
        // Digits already read are not given back; callers abandon the whole date on failure.
        if (count < minDigits) {
            return std::nullopt;
        }
        return value;
    }
    // Letters up to the next non-letter, lower-cased (ASCII).
    std::string word() {
        std::string out;
        while (i_ < s_.size() &&
               ((s_[i_] >= 'a' && s_[i_] <= 'z') || (s_[i_] >= 'A' && s_[i_] <= 'Z'))) {
            // Setting bit 0x20 turns an ASCII capital into its small letter, as 'G' (0x47) into
            // 'g' (0x67).
            out.push_back(static_cast<char>(s_[i_] | 0x20));
            ++i_;
        }
        return out;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

// Days from 1970-01-01 to a Gregorian date, negative before it. Years are counted from March,
// which puts the leap day at the end and makes January and February part of the previous year.
constexpr std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
    y -= m <= 2 ? 1 : 0;
    // Gregorian dates repeat every 400 years, or 146097 days. Subtracting 399 for negative years
    // makes the division round down instead of towards zero.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // Day of the year from 1 March. The fraction yields the days before each month: April (1)
    // gives 155 / 5 = 31, and May (2) gives 308 / 5 = 61.
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 is
    // 719468, so the result is 0.
    return era * 146097 + doe - 719468;
}

bool isLeapYear(int y) {
    // 2024 and 2000 are leap years, 1900 is not.
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysInMonth(int y, int m) {
    static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12, since it indexes the table.
    return m == 2 && isLeapYear(y) ? 29 : days[static_cast<std::size_t>(m - 1)];
}

// The instant of a calendar time with a zone offset in seconds east of UTC; nothing for a time
// that does not exist.
std::optional<Date> makeDate(int year, int month, int day, int hour, int minute, int second,
                             int offsetSeconds) {
    // The month is tested before daysInMonth uses it as an index. The time parts need only upper
    // limits because the scanner reads no signs. A leap second written as 60 is refused.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59) {
        return std::nullopt;
    }
    // The offset is subtracted because local time east of UTC is ahead: 12:00 at +0200 is 43200 -
    // 7200 = 36000 seconds, or 10:00 UTC.
    const std::int64_t unix = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                              second - offsetSeconds;
    return Date::fromUnixSeconds(static_cast<double>(unix));
}

constexpr std::array<std::string_view, 7> kWeekdays{"mon", "tue", "wed", "thu",
                                                    "fri", "sat", "sun"};
constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};

// "+hhmm" / "-hhmm" (RFC 822) or "+hh:mm" (ISO 8601) as seconds east of UTC.
std::optional<int> zoneOffset(Scanner& scan, bool withColon) {
    int sign = 0;
    if (scan.literal('+')) {
        sign = 1;
    } else if (scan.literal('-')) {
        sign = -1;
    } else {
        return std::nullopt;
    }
    const auto hours = scan.number(2, 2);
    // The two forms do not mix: "+0200" fails here when a colon is wanted, and "+02:00" fails at
    // the minutes when it is not.
    if (!hours || (withColon && !scan.literal(':'))) {
        return std::nullopt;
    }
    const auto minutes = scan.number(2, 2);
    if (!minutes || *hours > 23 || *minutes > 59) {
        return std::nullopt;
    }
    // The sign covers hours and minutes together: "-0530" is -(18000 + 1800) = -19800.
    return sign * (*hours * 3600 + *minutes * 60);
}

} // namespace

// Accepts the shape "Tue, 05 Mar 2024 14:30:00 +0200", with weekday and seconds required. The
// weekday must be a known abbreviation but is not compared with the date.
std::optional<Date> ParserDelegate::parseRFC822Date(std::string_view text) {
    Scanner scan(text);
    const auto weekday = scan.word();
    bool knownWeekday = false;
    for (const auto name : kWeekdays) {
        knownWeekday = knownWeekday || weekday == name;
    }
    if (!knownWeekday || !scan.literal(',') || !scan.spaces()) {
        return std::nullopt;
    }
    const auto day = scan.number(1, 2);
    if (!day || !scan.spaces()) {
        return std::nullopt;
    }
    const auto monthName = scan.word();
    int month = 0;
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
        // Both sides are lower-case, so "MAR" matches, while the full name "March" does not.
        if (monthName == kMonths[i]) {
            month = static_cast<int>(i) + 1;
        }
    }
    if (month == 0 || !scan.spaces()) {
        return std::nullopt;
    }
    const auto year = scan.number(4, 4);
    if (!year || !scan.spaces()) {
        return std::nullopt;
    }
    const auto hour = scan.number(2, 2);
    if (!hour || !scan.literal(':')) {
        return std::nullopt;
    }
    const auto minute = scan.number(2, 2);
    if (!minute || !scan.literal(':')) {
        return std::nullopt;
    }
    const auto second = scan.number(2, 2);
    if (!second || !scan.spaces()) {
        return std::nullopt;
    }
    std::optional<int> offset;
    // A copy tries the zone name, because word() moves its cursor past any letters. The original
    // stays put for zoneOffset unless the name is accepted.
    Scanner zoneScan = scan;
    if (const auto zoneName = zoneScan.word();
        zoneName == "gmt" || zoneName == "ut" || zoneName == "utc") {
        scan = zoneScan;
        offset = 0;
    } else {
        offset = zoneOffset(scan, false);
    }
    // Anything after the zone makes the whole date invalid.
    if (!offset || !scan.atEnd()) {
        return std::nullopt;
    }
    return makeDate(*year, month, *day, *hour, *minute, *second, *offset);
}

// Accepts "2024-03-05T14:30:00Z" or the same with "+02:00". Fractions of a second are refused,
// since a '.' is neither 'Z' nor a sign.
std::optional<Date> ParserDelegate::parseISO8601Date(std::string_view text) {
    Scanner scan(text);
    const auto year = scan.number(4, 4);
    if (!year || !scan.literal('-')) {
        return std::nullopt;
    }
    const auto month = scan.number(2, 2);
    if (!month || !scan.literal('-')) {
        return std::nullopt;
    }
    const auto day = scan.number(2, 2);
    if (!day || !scan.literal('T')) {
        return std::nullopt;
    }
    const auto hour = scan.number(2, 2);
    if (!hour || !scan.literal(':')) {
        return std::nullopt;
    }
    const auto minute = scan.number(2, 2);
    if (!minute || !scan.literal(':')) {
        return std::nullopt;
    }
    const auto second = scan.number(2, 2);
    if (!second) {
        return std::nullopt;
    }
    // A time without a zone names no instant: refused rather than read in some local zone.
    std::optional<int> offset;
    if (scan.literal('Z')) {
        offset = 0;
    } else {
        offset = zoneOffset(scan, true);
    }
    if (!offset || !scan.atEnd()) {
        return std::nullopt;
    }
    return makeDate(*year, *month, *day, *hour, *minute, *second, *offset);
}

std::optional<Date> ParserDelegate::parseDate(std::string_view trimmedText) {
    if (trimmedText.empty()) {
        return std::nullopt;
    }
    // The order cannot change a result: the first form starts with a letter, the second with a
    // digit.
    if (auto date = parseRFC822Date(trimmedText)) {
        return date;
    }
    return parseISO8601Date(trimmedText);
}

std::optional<std::int64_t> ParserDelegate::parseLength(std::string_view text) {
    return parseDecimalInteger(text);
}

void ParserDelegate::elementStarted(std::string_view name, const XmlAttributes& attributes) {
    // Text gathered before a child element is dropped here, and the child's own text is dropped at
    // its end, so a parent keeps only what follows its last child.
    currentText_.clear();
    ++depth_;
    const auto local = localName(name);
    if (local == "item") {
        // A fresh item, so nothing carries over from the release before.
        currentItem_.emplace();
        // The depth already includes the item itself. With an item at 3, its own enclosure opens
        // at 4 and one inside a "deltas" element at 5.
        itemDepth_ = depth_;
    } else if (!currentItem_) {
        return;
    } else if (local == "enclosure") {
        // Only the release's own enclosure: feeds nest others inside an item (the delta
        // patches of a "deltas" element), and those must not stand in for the release.
        if (depth_ == itemDepth_ + 1) {
            applyEnclosure(attributes);
        }
    } else if (local == "criticalUpdate") {
        // The presence of the element is enough; its text is not looked at.
        currentItem_->isCriticalUpdate = true;
    } else if (local == "informationalUpdate") {
        currentItem_->isInformationOnly = true;
    }
}

// Follows two rules. Type, both versions and signature are overwritten even when the attribute is
// missing, so they describe the latest direct enclosure. The link, length, limits and channel
// change only when their attribute is present, which keeps values set by elements earlier in the
// item.
void ParserDelegate::applyEnclosure(const XmlAttributes& attributes) {
    auto& item = *currentItem_;
    const auto find = [&](std::string_view first,
                          std::string_view second = {}) -> std::optional<std::string> {
        if (const auto* value = lookup(first, attributes)) {
            return *value;
        }
        if (!second.empty()) {
            if (const auto* value = lookup(second, attributes)) {
                return *value;
            }
        }
        return std::nullopt;
    };
    if (auto url = find("url")) {
        item.downloadURLString = std::move(url);
    }
    // A length attribute that is present replaces the earlier value even if it cannot be parsed.
    if (const auto length = find("length")) {
        item.archiveLength = parseLength(*length);
    }
    item.mimeType = find("type");
    item.versionString = find("brisol:version", "version");
    item.shortVersionString = find("brisol:shortVersionString", "shortVersionString");
    if (auto value = find("brisol:minimumSystemVersion")) {
        item.minimumSystemVersion = std::move(value);
    }
    if (auto value = find("brisol:maximumSystemVersion")) {
        item.maximumSystemVersion = std::move(value);
    }
    if (auto value = find("brisol:minimumUpdateVersion")) {
        item.minimumUpdateVersion = std::move(value);
    }
    item.edSignature = find("brisol:edSignature", "edSignature");
    if (auto value = find("brisol:channel")) {
        item.channel = std::move(value);
    }
}

void ParserDelegate::elementEnded(std::string_view name) {
    const auto local = localName(name);
    // Trimmed into a separate string before the buffer is cleared for the next element.
    const std::string text = text::trimmed(currentText_);
    currentText_.clear();
    if (depth_ > 0) {
        --depth_;
    }
    // While an item is open, each end tag goes to it, including the item's own. This keeps a
    // release's title from replacing the feed's.
    if (currentItem_) {
        itemElementEnded(local, text);
        return;
    }
    if (text.empty()) {
        return;
    }
    if (local == "title") {
        feedTitle_ = text;
    } else if (local == "link") {
        feedLink_ = resolveURL(text, baseURL_);
    }
}

// Empty text has two meanings here. For titles, descriptions and notes links it leaves the earlier
// value; for the date, limits and channel it removes it, so an empty channel element after the
// enclosure clears the enclosure's channel.
void ParserDelegate::itemElementEnded(std::string_view local, const std::string& text) {
    auto& item = *currentItem_;
    const auto textOrAbsent = [&]() -> std::optional<std::string> {
        return text.empty() ? std::nullopt : std::optional<std::string>(text);
    };
    if (local == "title") {
        if (!text.empty()) {
            item.title = text;
        }
    } else if (local == "pubDate") {
        item.publicationDate = parseDate(text);
    } else if (local == "description") {
        if (!text.empty()) {
            item.summaryHTML = text;
        }
    } else if (local == "releaseNotesLink") {
        if (!text.empty()) {
            item.releaseNotesURL = resolveURL(text, baseURL_);
        }
    } else if (local == "fullReleaseNotesLink") {
        if (!text.empty()) {
            item.fullReleaseNotesURL = resolveURL(text, baseURL_);
        }
    } else if (local == "minimumSystemVersion") {
        item.minimumSystemVersion = textOrAbsent();
    } else if (local == "maximumSystemVersion") {
        item.maximumSystemVersion = textOrAbsent();
    } else if (local == "minimumUpdateVersion") {
        item.minimumUpdateVersion = textOrAbsent();
    } else if (local == "channel") {
        item.channel = textOrAbsent();
    } else if (local == "criticalUpdate") {
        item.isCriticalUpdate = true;
    } else if (local == "informationalUpdate") {
        item.isInformationOnly = true;
    } else if (local == "item") {
        // The reference points into currentItem_, so the move must come before the reset. The
        // reset also sends later end tags back to the feed.
        items_.push_back(std::move(item));
        currentItem_.reset();
    }
}

AppcastFeed ParserDelegate::makeFeed() const {
    AppcastFeed feed;
    feed.title = feedTitle_;
    feed.link = feedLink_;
    feed.items.reserve(items_.size());
    for (const auto& partial : items_) {
        // One release without a version throws here and no feed is returned, not even the releases
        // already converted.
        feed.items.push_back(partial.makeItem(baseURL_));
    }
    return feed;
}

} // namespace voltaro
