/*
 * Reads the text report of powermetrics into package watts and one record per task, and divides
 * the package watts among the tasks by their share of CPU and GPU time. parse cuts the report into
 * lines and has them walked twice: once for the labelled power lines, and once for the running
 * tasks table, whose columns are located by its heading line. powerValue and parseFirstDouble read
 * the single figures for these walks. Lines and fields are views into the caller's text, which
 * must stay alive during the call; task names are copied into the result.
 */
#include "batch/powermetrics_parser.h"

#include "core/decimal_integer.h"
#include "core/text.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <memory>

namespace voltaro {

namespace {

constexpr std::string_view kCPUPowerLabel = "CPU Power";
constexpr std::string_view kGPUPowerLabel = "GPU Power";
constexpr std::string_view kANEPowerLabel = "ANE Power";
constexpr std::string_view kCombinedPowerLabel = "Combined Power (CPU + GPU + ANE)";
constexpr std::string_view kSystemPowerLabels[] = {"System Average Power", "System Power",
                                                   "Total Power", "Total System Power"};
constexpr std::string_view kRunningTasksHeading = "*** Running tasks ***";
constexpr std::string_view kSectionEndMark = "****";
constexpr std::string_view kNameHeading = "Name";
constexpr std::string_view kIDHeading = "ID";
constexpr std::string_view kCPUHeading = "CPU ms/s";
constexpr std::string_view kGPUHeading = "GPU ms/s";
constexpr std::string_view kAllTasksRow = "ALL_TASKS";
constexpr std::string_view kDeadTasksRow = "DEAD_TASKS";
constexpr std::string_view kStarredNamePrefix = "***";

struct PackageTotals {
    double cpuW = 0;
    double gpuW = 0;
    double aneW = 0;
    double combinedW = 0;
    // Empty means that no system line was found, as opposed to a line that reports 0 W; the other
    // totals are 0 in both cases.
    std::optional<double> systemW;
};

struct TaskActivityRow {
    std::int64_t pid = 0;
    std::string name;
    double cpuMsPerSec = 0;
    double gpuMsPerSec = 0;
};

struct RunningTasks {
    std::vector<TaskActivityRow> processes;
    double totalTaskCPUmsPerSec = 0;
    double totalTaskGPUmsPerSec = 0;
    // The table's own sum over all tasks, kept apart from the sums above because it serves only as
    // a substitute divisor. Empty when the row is missing or its CPU field is not a number.
    std::optional<double> allTasksCPUmsPerSec;
};

// The code point at `i` (U+FFFD for an ill-formed sequence) and the index after it.
UChar32 codePointAt(std::string_view s, std::size_t& i) {
    UChar32 c = 0;
    auto index = static_cast<std::int32_t>(i);
    // Moves on by at least one byte even for an ill-formed sequence, so loops built on this
    // function come to an end. The index must lie before the end of the text.
    U8_NEXT(s.data(), index, static_cast<std::int32_t>(s.size()), c);
    i = static_cast<std::size_t>(index);
    return c < 0 ? 0xFFFD : c;
}

bool isWhiteSpace(UChar32 c) {
    return u_isUWhiteSpace(c) != 0;
}

// A letter, digit, mark or connector: what a word boundary looks at.
bool isWordCharacter(UChar32 c) {
    // The zero width non-joiner and joiner are format characters, which the tests below would
    // miss, yet they stand inside words.
    if (c == 0x200C || c == 0x200D) {
        return true;
    }
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) {
        return true;
    }
    switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_CONNECTOR_PUNCTUATION:
        return true;
    default:
        return false;
    }
}

bool isASCIIDigit(char c) {
    return c >= '0' && c <= '9';
}

// Trims code points matching `drop` from both ends.
template <typename Predicate> std::string_view trimmedBy(std::string_view s, Predicate drop) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        if (!drop(codePointAt(s, next))) {
            break;
        }
        begin = next;
    }
    std::size_t end = s.size();
    // Stops at the front position found above, so a text that is dropped entirely gives an empty
    // view and not a negative length.
    while (end > begin) {
        auto index = static_cast<std::int32_t>(end);
        UChar32 c = 0;
        U8_PREV(s.data(), static_cast<std::int32_t>(begin), index, c);
        if (!drop(c < 0 ? 0xFFFD : c)) {
            break;
        }
        end = static_cast<std::size_t>(index);
    }
    return s.substr(begin, end - begin);
}

// A whole text read as a finite decimal floating-point number ("+" and "-" signs allowed).
std::optional<double> parseWholeDouble(std::string_view s) {
    // from_chars accepts a minus but no plus, so the plus is taken off first. "+-5" has to be
    // refused here, as the rest would read as -5.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') {
            return std::nullopt;
        }
    }
    if (s.empty()) {
        return std::nullopt;
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // "12.5x" fails because reading stops before the end. from_chars also understands "inf" and
    // "nan", which the finite test turns away.
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// The unit is compared in lower case, so "kW" and "KW" are alike: 1500 with "mW" gives 1.5. A
// plain "W" matches no case and leaves the value as it is.
double convertToWatts(double value, std::string_view unit) {
    const std::string lower = text::lowercased(unit);
    if (lower == "uw") {
        return value / 1'000'000;
    }
    if (lower == "mw") {
        return value / 1'000;
    }
    if (lower == "kw") {
        return value * 1'000;
    }
    return value;
}

// The first match of: digits, an optional fraction, optional white space, an optional unit
// prefix (m, u, M, k, K) and "W" at the end of a word. Returns the number and unit texts.
std::optional<std::pair<std::string_view, std::string_view>> findPowerValue(std::string_view s) {
    // Every digit is tried as a start until a number with a unit is found. In "12 cores, 340 mW"
    // the tries at 1 and 2 fail on the "c", and the one at 3 gives "340" and "mW".
    for (std::size_t start = 0; start < s.size(); ++start) {
        if (!isASCIIDigit(s[start])) {
            continue;
        }
        std::size_t i = start;
        while (i < s.size() && isASCIIDigit(s[i])) {
            ++i;
        }
        // The dot is taken only with a digit behind it, so the number text never ends in a dot.
        if (i + 1 < s.size() && s[i] == '.' && isASCIIDigit(s[i + 1])) {
            ++i;
            while (i < s.size() && isASCIIDigit(s[i])) {
                ++i;
            }
        }
        const std::string_view number = s.substr(start, i - start);
        while (i < s.size()) {
            std::size_t next = i;
            if (!isWhiteSpace(codePointAt(s, next))) {
                break;
            }
            i = next;
        }
        const std::size_t unitStart = i;
        if (i < s.size() && std::string_view("muMkK").find(s[i]) != std::string_view::npos) {
            ++i;
        }
        // The "W" must be a capital and follow the prefix directly; a prefix without it is no
        // unit.
        if (i >= s.size() || s[i] != 'W') {
            continue;
        }
        ++i;
        if (i < s.size()) {
            std::size_t next = i;
            // "5 Watts" is refused because a letter follows the "W", while "5 W)" is accepted.
            if (isWordCharacter(codePointAt(s, next))) {
                continue;
            }
        }
        return std::make_pair(number, s.substr(unitStart, i - unitStart));
    }
    return std::nullopt;
}

// Positions of user-perceived characters in one line, so that column offsets count characters
// rather than bytes.
class GraphemeIndex {
public:
    // If ICU cannot open the iterator, the pointer stays null and reset counts bytes instead.
    GraphemeIndex() {
        UErrorCode status = U_ZERO_ERROR;
        iterator_ = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
        if (U_FAILURE(status)) {
            iterator_ = nullptr;
        }
    }
    // The object owns the ICU iterator, and a copy would close it a second time.
    GraphemeIndex(const GraphemeIndex&) = delete;
    GraphemeIndex& operator=(const GraphemeIndex&) = delete;
    ~GraphemeIndex() {
        if (iterator_) {
            ubrk_close(iterator_);
        }
    }

    // Byte offsets of every character start, followed by the line's length.
    void reset(std::string_view line) {
        boundaries_.clear();
        bool ascii = true;
        // In ASCII text each byte is one character, except that a carriage return and a line feed
        // together form a single one; a line with a carriage return therefore goes to ICU as well.
        for (unsigned char c : line) {
            if (c >= 0x80 || c == '\r') {
                ascii = false;
                break;
            }
        }
        // Whichever way is taken, the list ends up with at least one entry, the line length.
        // characterCount and byteOffset depend on that, so reset must run before they are called.
        if (ascii || !iterator_ || !icuBoundaries(line)) {
            boundaries_.resize(line.size() + 1);
            for (std::size_t i = 0; i <= line.size(); ++i) {
                boundaries_[i] = i;
            }
        }
    }

    // How many characters start before the byte offset.
    std::size_t characterOffset(std::size_t byteOffset) const {
        // The last entry is the line length and not a character start, hence the limit. For a
        // two-byte letter followed by "ID" the list is 0, 2, 3, 4, and byte offset 2 gives
        // character 1.
        std::size_t count = 0;
        while (count + 1 < boundaries_.size() && boundaries_[count] < byteOffset) {
            ++count;
        }
        return count;
    }

    std::size_t characterCount() const { return boundaries_.size() - 1; }

    // The byte offset of a character offset, clamped to the line.
    std::size_t byteOffset(std::size_t characterOffset) const {
        // In a row that is shorter than the heading line, the missing columns end up as empty
        // fields instead of reads past the end.
        return boundaries_[std::min(characterOffset, characterCount())];
    }

private:
    // Appends to the list that reset has emptied. The boundaries must reach exactly to the end of
    // the line; otherwise the partial list is cleared again, so that reset can fill in byte
    // positions.
    bool icuBoundaries(std::string_view line) {
        UErrorCode status = U_ZERO_ERROR;
        UText* text =
            utext_openUTF8(nullptr, line.data(), static_cast<std::int64_t>(line.size()), &status);
        if (U_FAILURE(status)) {
            return false;
        }
        ubrk_setUText(iterator_, text, &status);
        if (U_SUCCESS(status)) {
            for (std::int32_t p = ubrk_first(iterator_); p != UBRK_DONE; p = ubrk_next(iterator_)) {
                boundaries_.push_back(static_cast<std::size_t>(p));
            }
        }
        // Closed ahead of the checks, so that neither return leaks it.
        utext_close(text);
        if (U_FAILURE(status) || boundaries_.empty() || boundaries_.back() != line.size()) {
            boundaries_.clear();
            return false;
        }
        return true;
    }

    UBreakIterator* iterator_ = nullptr;
    std::vector<std::size_t> boundaries_;
};

// Empty lines are kept, and so is what follows the last line break: "a", a break, "b" and a break
// give "a", "b" and an empty line. An empty text gives one empty line.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// Goes over the whole report and not just one section. For CPU, GPU, ANE and combined power a
// later line replaces an earlier one, while the first system figure is kept.
PackageTotals parsePackageTotals(const std::vector<std::string_view>& lines) {
    PackageTotals totals;
    for (std::string_view raw : lines) {
        const std::string line = text::trimmed(raw);
        if (line.empty()) {
            continue;
        }
        if (auto w = PowermetricsParser::powerValue(line, kCPUPowerLabel)) {
            totals.cpuW = *w;
            continue;
        }
        if (auto w = PowermetricsParser::powerValue(line, kGPUPowerLabel)) {
            totals.gpuW = *w;
            continue;
        }
        if (auto w = PowermetricsParser::powerValue(line, kANEPowerLabel)) {
            totals.aneW = *w;
            continue;
        }
        if (auto w = PowermetricsParser::powerValue(line, kCombinedPowerLabel)) {
            totals.combinedW = *w;
            continue;
        }
        // Placed after the four package labels, so that these are still read once the system
        // figure is known.
        if (totals.systemW) {
            continue;
        }
        for (std::string_view label : kSystemPowerLabels) {
            if (auto w = PowermetricsParser::powerValue(line, label)) {
                totals.systemW = *w;
                break;
            }
        }
    }
    return totals;
}

// Works in three stages: skip to the section heading, find the line with the column headings, then
// read rows until a line that starts and ends with four stars. Without the section or the headings
// the result stays empty.
RunningTasks parseRunningTasks(const std::vector<std::string_view>& lines) {
    RunningTasks result;
    bool inSection = false;
    bool headerFound = false;
    std::size_t nameColumn = 0;
    std::size_t idColumn = 0;
    std::size_t cpuColumn = 0;
    std::size_t gpuColumn = 0;
    GraphemeIndex index;

    // Cuts a column out of a line by character offsets, since a name with multi-byte letters
    // shifts the bytes but not the characters. The index must have been reset to that same line.
    const auto field = [&index](std::string_view line, std::size_t start,
                                std::optional<std::size_t> end) -> std::string_view {
        const std::size_t from = index.byteOffset(start);
        const std::size_t to = end ? index.byteOffset(*end) : line.size();
        return from < to ? line.substr(from, to - from) : std::string_view();
    };

    for (std::string_view line : lines) {
        const std::string trimmedLine = text::trimmed(line);
        if (!inSection) {
            // The heading itself is consumed here, so reading starts with the line after it.
            inSection = trimmedLine == kRunningTasksHeading;
            continue;
        }
        if (text::startsWith(trimmedLine, kSectionEndMark) &&
            text::endsWith(trimmedLine, kSectionEndMark)) {
            break;
        }
        // Must be done before the heading or a row is handled, as both convert offsets through it.
        index.reset(line);
        if (!headerFound) {
            const std::size_t name = line.find(kNameHeading);
            const std::size_t id = line.find(kIDHeading);
            const std::size_t cpu = line.find(kCPUHeading);
            const std::size_t gpu = line.find(kGPUHeading);
            // The four headings must stand on one line; until such a line comes, everything in the
            // section is skipped.
            if (name != std::string_view::npos && id != std::string_view::npos &&
                cpu != std::string_view::npos && gpu != std::string_view::npos) {
                nameColumn = index.characterOffset(name);
                idColumn = index.characterOffset(id);
                cpuColumn = index.characterOffset(cpu);
                gpuColumn = index.characterOffset(gpu);
                headerFound = true;
            } else {
                nameColumn = idColumn = cpuColumn = gpuColumn = 0;
            }
            continue;
        }
        if (trimmedLine.empty()) {
            continue;
        }
        // Each field runs from the start of its heading to the start of the next one: with "Name"
        // at 0, "ID" at 35 and "CPU ms/s" at 42, the name takes characters 0 to 34 and the id 35
        // to 41.
        const std::string_view nameField = field(line, nameColumn, idColumn);
        const std::string_view idField = field(line, idColumn, cpuColumn);
        const std::string_view cpuField = field(line, cpuColumn, gpuColumn);
        // Runs to the end of the line and may take in further columns; parseFirstDouble uses just
        // the first word of it.
        const std::string_view gpuField = field(line, gpuColumn, std::nullopt);

        const std::string name = text::trimmed(nameField);
        const std::string upperName = text::uppercased(name);
        // Has to come before the test for indentation, which would drop this row if it starts in
        // the first column. Its figure is kept out of the running sums, which it would otherwise
        // double.
        if (upperName == kAllTasksRow) {
            result.allTasksCPUmsPerSec = PowermetricsParser::parseFirstDouble(cpuField);
            continue;
        }
        std::size_t first = 0;
        // Only names that are indented under their heading are taken as tasks. The empty test
        // comes first because codePointAt needs at least one byte.
        if (nameField.empty() || !isWhiteSpace(codePointAt(nameField, first))) {
            continue;
        }
        if (name.empty() || upperName == kDeadTasksRow ||
            text::startsWith(name, kStarredNamePrefix)) {
            continue;
        }
        const auto pid = parseDecimalInteger(text::trimmed(idField));
        // A row without a positive whole number in the id column is not taken as a process.
        if (!pid || *pid < 1) {
            continue;
        }
        const auto cpu = PowermetricsParser::parseFirstDouble(cpuField);
        const auto gpu = PowermetricsParser::parseFirstDouble(gpuField);
        // A missing, unreadable or negative figure becomes 0: the row stays in the list and cannot
        // lower the sums.
        TaskActivityRow row{*pid, name, cpu && *cpu > 0 ? *cpu : 0.0, gpu && *gpu > 0 ? *gpu : 0.0};
        // The sums cover exactly the rows that are kept, so the shares worked out from them add up
        // to 1, apart from rounding.
        result.totalTaskCPUmsPerSec += row.cpuMsPerSec;
        result.totalTaskGPUmsPerSec += row.gpuMsPerSec;
        result.processes.push_back(std::move(row));
    }
    return result;
}

} // namespace

bool PowermetricsParseOutput::hasPackagePower() const {
    // The combined figure is tested as well, since a report may give it without the separate ones.
    return cpuPackageW > 0 || gpuPackageW > 0 || anePackageW > 0 || combinedPackageW > 0;
}

// The sum over the kept rows comes first, and the ALL_TASKS figure steps in only when that sum is
// not positive. A result of 0 means there is nothing to divide by, so callers must test for it.
double PowermetricsParseOutput::resolvedCPUAttributionDenominator() const {
    if (totalTaskCPUmsPerSec > 0) {
        return totalTaskCPUmsPerSec;
    }
    if (allTasksCPUmsPerSec) {
        return *allTasksCPUmsPerSec > 0 ? *allTasksCPUmsPerSec : 0.0;
    }
    return 0;
}

// Reads the package watts and task sums of this object, so it is meaningful only after parse has
// filled them in.
bool PowermetricsParseOutput::gpuPackageAllocatedByCPUShare() const {
    return gpuPackageW > 0 && !(totalTaskGPUmsPerSec > 0) &&
           resolvedCPUAttributionDenominator() > 0;
}

std::optional<double> PowermetricsParser::powerValue(std::string_view line,
                                                     std::string_view label) {
    // The label must open the line, so "Combined Power (CPU + GPU + ANE)" is not mistaken for a
    // CPU or GPU line.
    if (!text::startsWith(line, label)) {
        return std::nullopt;
    }
    // Takes off the colon and the padding: "CPU Power: 1234 mW" leaves "1234 mW", which comes out
    // as 1.234.
    const std::string_view rest =
        trimmedBy(line.substr(label.size()), [](UChar32 c) { return c == ':' || isWhiteSpace(c); });
    const auto match = findPowerValue(rest);
    if (!match) {
        return std::nullopt;
    }
    // The text holds only digits and perhaps a fraction, so this fails just for a number outside
    // the range of a double.
    const auto number = parseWholeDouble(match->first);
    if (!number) {
        return std::nullopt;
    }
    return convertToWatts(*number, match->second);
}

std::optional<double> PowermetricsParser::parseFirstDouble(std::string_view text) {
    const std::string trimmedText = text::trimmed(text);
    std::string_view rest = trimmedText;
    std::size_t end = 0;
    // Finds the end of the first word, which must then be a number as a whole: "12.50  3.1" gives
    // 12.5, and "12ms" gives nothing.
    while (end < rest.size()) {
        std::size_t next = end;
        if (isWhiteSpace(codePointAt(rest, next))) {
            break;
        }
        end = next;
    }
    if (end == 0) {
        return std::nullopt;
    }
    return parseWholeDouble(rest.substr(0, end));
}

PowermetricsParseOutput PowermetricsParser::parse(std::string_view output) const {
    const std::vector<std::string_view> lines = splitLines(output);
    const PackageTotals totals = parsePackageTotals(lines);
    // Not const, because the names are moved out of the rows below.
    RunningTasks tasks = parseRunningTasks(lines);

    PowermetricsParseOutput result;
    result.cpuPackageW = totals.cpuW;
    result.gpuPackageW = totals.gpuW;
    result.anePackageW = totals.aneW;
    // The reported combined figure has priority; if it is missing or 0, the parts are added up, so
    // 2.0, 0.5 and 0 W give 2.5 W.
    if (totals.combinedW > 0) {
        result.combinedPackageW = totals.combinedW;
    } else {
        const double sum = (totals.cpuW + totals.gpuW) + totals.aneW;
        result.combinedPackageW = sum > 0 ? sum : 0.0;
    }
    result.totalSystemWatts = totals.systemW;
    result.totalTaskCPUmsPerSec = tasks.totalTaskCPUmsPerSec;
    result.totalTaskGPUmsPerSec = tasks.totalTaskGPUmsPerSec;
    result.allTasksCPUmsPerSec = tasks.allTasksCPUmsPerSec;

    // These values are worked out from the fields of the result, so the totals and sums above must
    // be set first.
    const double cpuDenominator = result.resolvedCPUAttributionDenominator();
    const double gpuDenominator = result.totalTaskGPUmsPerSec;
    const bool gpuFallback = result.gpuPackageAllocatedByCPUShare();

    result.processes.reserve(tasks.processes.size());
    for (auto& row : tasks.processes) {
        // A task with 250 of 1000 ms/s has a share of 0.25 and gets 1 W of a CPU power of 4 W.
        const double cpuShare = cpuDenominator > 0 ? row.cpuMsPerSec / cpuDenominator : 0.0;
        double gpuShare = 0;
        // As soon as one task shows GPU time, tasks without it get no GPU watts. If none does but
        // the GPU drew power, the CPU share is used in its place.
        if (gpuDenominator > 0) {
            gpuShare = row.gpuMsPerSec / gpuDenominator;
        } else if (gpuFallback) {
            gpuShare = cpuShare;
        }
        PowermetricsProcessRecord record;
        record.pid = row.pid;
        record.name = std::move(row.name);
        record.cpuMsPerSec = row.cpuMsPerSec;
        record.gpuMsPerSec = row.gpuMsPerSec;
        record.cpuPackageW = totals.cpuW * cpuShare;
        record.gpuPackageW = totals.gpuW * gpuShare;
        // The table columns read here hold no ANE time, so the ANE power follows the CPU share.
        record.anePackageW = totals.aneW * cpuShare;
        // Built from the three parts and not from the combined figure, so the records need not add
        // up to combinedPackageW when the report gives its own value.
        record.packageW = record.anePackageW + (record.gpuPackageW + record.cpuPackageW);
        result.processes.push_back(std::move(record));
    }
    return result;
}

} // namespace voltaro
