/*
 * Orders versions by their short version strings, and by build number only when those are the
 * same. Each pair of strings is trimmed, decoded to code points and compared loosely; a tie there
 * falls to byte order, so only strings identical after trimming count as the same. The same two
 * fields also go to and from JSON.
 */
#include "update/app_version.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <vector>

#include "core/text.h"

namespace voltaro {

AppVersion::AppVersion(std::string_view shortVersion, std::string_view build)
    : shortVersionString(text::trimmed(shortVersion)), buildNumber(text::trimmed(build)) {}

nlohmann::ordered_json toJson(const AppVersion& version) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["shortVersionString"] = version.shortVersionString;
    out["buildNumber"] = version.buildNumber;
    return out;
}

// The strings are kept as read, without the constructor's trimming; the comparator trims its
// operands itself, so the order does not depend on it.
template <> AppVersion fromJson<AppVersion>(const nlohmann::json& json) {
    json::requireObject(json, "AppVersion");
    AppVersion version;
    version.shortVersionString = json::requiredString(json, "shortVersionString");
    version.buildNumber = json::requiredString(json, "buildNumber");
    return version;
}

namespace {

std::vector<UChar32> codePoints(std::string_view s) {
    std::vector<UChar32> out;
    // A code point takes at least one byte, so the byte count is an upper bound.
    out.reserve(s.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto length = static_cast<std::int32_t>(s.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT moves past ill-formed bytes and yields a negative value; the replacement
        // character stands in, so bad input still compares and the loop still ends.
        out.push_back(c < 0 ? 0xFFFD : c);
    }
    return out;
}

bool isDigit(UChar32 c) {
    return c >= '0' && c <= '9';
}

ComparisonResult fromOrdering(auto ordering) {
    if (ordering < 0) {
        return ComparisonResult::ascending;
    }
    if (ordering > 0) {
        return ComparisonResult::descending;
    }
    return ComparisonResult::same;
}

// Digit runs compare by value (without converting: runs may be longer than any integer), other
// characters by their case-folded code point. Non-digit characters never fold into ASCII digits,
// so a digit run and another character are never equal and the order stays total.
int compareLoosely(const std::vector<UChar32>& a, const std::vector<UChar32>& b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            // Leading zeros are skipped up to the run's last digit, so "007" becomes "7" and "000"
            // keeps one "0".
            while (i < a.size() && a[i] == '0' && i + 1 < a.size() && isDigit(a[i + 1])) {
                ++i;
            }
            while (j < b.size() && b[j] == '0' && j + 1 < b.size() && isDigit(b[j + 1])) {
                ++j;
            }
            std::size_t endA = i;
            while (endA < a.size() && isDigit(a[endA])) {
                ++endA;
            }
            std::size_t endB = j;
            while (endB < b.size() && isDigit(b[endB])) {
                ++endB;
            }
            const auto lengthA = endA - i;
            const auto lengthB = endB - j;
            // With the zeros gone, the longer run is the larger number: in "1.10" against "1.9"
            // the lengths 2 and 1 decide before any digit is compared.
            if (lengthA != lengthB) {
                return lengthA < lengthB ? -1 : 1;
            }
            for (; i < endA; ++i, ++j) {
                if (a[i] != b[j]) {
                    return a[i] < b[j] ? -1 : 1;
                }
            }
            // Both indexes now stand just past their equal runs.
            continue;
        }
        const UChar32 ca = u_foldCase(a[i], U_FOLD_CASE_DEFAULT);
        const UChar32 cb = u_foldCase(b[j], U_FOLD_CASE_DEFAULT);
        if (ca != cb) {
            return ca < cb ? -1 : 1;
        }
        ++i;
        ++j;
    }
    // One string is a prefix of the other as compared so far, and the longer one is greater: "1.2"
    // comes before "1.2.1".
    if (i < a.size()) {
        return 1;
    }
    if (j < b.size()) {
        return -1;
    }
    return 0;
}

} // namespace

ComparisonResult AppVersionComparator::compareVersionStrings(std::string_view left,
                                                             std::string_view right) {
    const std::string l = text::trimmed(left);
    const std::string r = text::trimmed(right);
    if (const int loose = compareLoosely(codePoints(l), codePoints(r)); loose != 0) {
        return fromOrdering(loose);
    }
    // Equal but for letter case or leading zeros: the byte order decides, which is fixed and
    // reverses when the operands swap.
    return fromOrdering(l.compare(r));
}

ComparisonResult AppVersionComparator::compare(const AppVersion& left, const AppVersion& right) {
    const auto byShort = compareVersionStrings(left.shortVersionString, right.shortVersionString);
    if (byShort != ComparisonResult::same) {
        return byShort;
    }
    return compareVersionStrings(left.buildNumber, right.buildNumber);
}

// Descending means the candidate, on the left, is greater; an identical version is therefore not
// newer.
bool AppVersionComparator::isNewer(const AppVersion& candidate, const AppVersion& installed) {
    return compare(candidate, installed) == ComparisonResult::descending;
}

} // namespace voltaro
