#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_coding.h"

namespace voltaro {

// Three-way result of a version comparison: ascending means the left operand is the older.
enum class ComparisonResult : int { ascending = -1, same = 0, descending = 1 };

// A two-part version: the human-facing short version and the build number.
struct AppVersion {
    std::string shortVersionString;
    std::string buildNumber;

    AppVersion() = default;
    // Trims both parts of white space and line breaks.
    AppVersion(std::string_view shortVersionString, std::string_view buildNumber);

    // Exact string equality; the comparator may call two unequal versions the same.
    friend bool operator==(const AppVersion&, const AppVersion&) = default;
};

// {"shortVersionString": ..., "buildNumber": ...} in that order.
nlohmann::ordered_json toJson(const AppVersion& version);
// Both keys required, strings kept exactly as read (no trimming); throws JsonDecodingError.
template <> AppVersion fromJson<AppVersion>(const nlohmann::json& json);

// The one version order of the updater.
struct AppVersionComparator {
    AppVersionComparator() = delete;

    // Compares the trimmed strings: digit runs by numeric value, other characters caselessly by
    // code point, a proper prefix first. Strings equal by those rules but not identical (letter
    // case, leading zeros) still get a fixed order, so only identical strings are `same`.
    static ComparisonResult compareVersionStrings(std::string_view left, std::string_view right);
    // The short versions decide; the build numbers only break a tie.
    static ComparisonResult compare(const AppVersion& left, const AppVersion& right);
    static bool isNewer(const AppVersion& candidate, const AppVersion& installed);
};

} // namespace voltaro
