/*
 * Works out what a process row shows, mostly from the process's name, with its own display name,
 * bundle identifier, pid and group key as further evidence. An absolute name is searched for an
 * application bundle, while a plain name goes through normalizedDisplayName, which strips blanks,
 * one pair of parentheses or a reverse-DNS prefix. processDisplayName also feeds the subtitle and
 * the system-process check, so a change to its rules reaches both.
 */
#include "naming/process_display.h"

#include <array>

#include "naming/apple_process_detector.h"
#include "naming/name_text.h"

namespace voltaro {
namespace naming_detail {
namespace {

// Entries must be lower case, because the first label of a name is lowercased before it is
// compared with them.
constexpr std::array<std::string_view, 11> kReverseDNSTopLevelLabels = {
    "com", "org", "net", "io", "dev", "edu", "gov", "app", "ai", "me", "co",
};

// Calls `visit` with each non-empty component of `path` split at `separator` until it returns
// true; returns whether it did.
template <typename Visit>
bool forEachComponent(std::string_view path, char separator, Visit&& visit) {
    std::size_t start = 0;
    // `<=` lets `start` equal the size, as for an empty path or after a trailing separator; that
    // round finds an empty component, skips it and moves `start` past the end. For "/a/" the
    // rounds start at 0, 1 and 3, and only "a" is visited.
    while (start <= path.size()) {
        auto end = path.find(separator, start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        // The visitor also gets the offset just past its component, where the separator or the end
        // of the path is.
        if (end > start && visit(path.substr(start, end - start), end)) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

bool isAppComponent(std::string_view component) {
    return nametext::endsWithAsciiCaseInsensitive(component, ".app");
}

// "Tool.app" -> "Tool"; a name whose only dot leads it keeps its whole text.
std::string_view deletingPathExtension(std::string_view component) {
    // Only the last extension goes: "My.Tool.app" gives "My.Tool".
    const auto dot = component.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return component;
    }
    return component.substr(0, dot);
}

} // namespace

// Rebuilds the path while scanning and stops at the first match, so "/Apps/A.app/Contents/B.app/x"
// gives "/Apps/A.app". As a slash is put before each component, "//Apps//A.app" gives
// "/Apps/A.app", and the result need not be a literal prefix of the input.
std::optional<std::string> topLevelAppBundlePath(std::string_view path) {
    std::string result;
    const bool found = forEachComponent(path, '/', [&](std::string_view component, std::size_t) {
        result += '/';
        result += component;
        return isAppComponent(component);
    });
    if (!found) {
        return std::nullopt;
    }
    return result;
}

// The same search without building the path; both must use the same component test, or the score
// and the shown bundle would disagree.
bool hasTopLevelAppBundle(std::string_view path) {
    return forEachComponent(path, '/', [](std::string_view component, std::size_t) {
        return isAppComponent(component);
    });
}

// Takes the last label of a name such as "com.example.Helper", giving "Helper". It needs at least
// three non-empty labels, the first of them in the known list, so "com.example" and
// "my.tool.helper" give nothing.
std::optional<std::string> reverseDNSLeafIdentifier(std::string_view name) {
    if (name.find('/') != std::string_view::npos || name.find(' ') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view first;
    std::string_view last;
    std::size_t count = 0;
    forEachComponent(name, '.', [&](std::string_view component, std::size_t) {
        if (count == 0) {
            first = component;
        }
        last = component;
        ++count;
        // Returning false keeps the scan going to the end, which `last` and `count` depend on.
        return false;
    });
    if (count < 3) {
        return std::nullopt;
    }
    const std::string label = nametext::lowercased(first);
    bool known = false;
    for (const auto candidate : kReverseDNSTopLevelLabels) {
        known = known || label == candidate;
    }
    if (!known) {
        return std::nullopt;
    }
    // Only '/' and ' ' were ruled out above, so trimming can still leave nothing.
    const auto leaf = nametext::trimmedView(last);
    if (leaf.empty()) {
        return std::nullopt;
    }
    return std::string(leaf);
}

// The first rule that applies ends the work: "(com.example.tool)" becomes "com.example.tool" and
// is not shortened further. A blank name comes back unchanged, and "()" keeps its parentheses
// because nothing is inside them.
std::string normalizedDisplayName(std::string_view name) {
    const auto trimmed = nametext::trimmedView(name);
    if (trimmed.empty()) {
        return std::string(name);
    }
    if (nametext::isParenthesized(trimmed)) {
        // The length minus 2 needs at least two characters, which rests on isParenthesized having
        // accepted the text.
        const auto inner = nametext::trimmedView(trimmed.substr(1, trimmed.size() - 2));
        if (!inner.empty()) {
            return std::string(inner);
        }
    }
    if (auto leaf = reverseDNSLeafIdentifier(trimmed)) {
        return std::move(*leaf);
    }
    return std::string(trimmed);
}

} // namespace naming_detail

using namespace naming_detail;

// A non-blank display name wins and is returned untrimmed. Otherwise
// "/Apps/Tool.app/Contents/MacOS/run" gives "Tool", named after its bundle, and "/usr/bin/run"
// gives "run".
std::string processDisplayName(const ProcessDrain& process) {
    if (process.displayName && !nametext::isBlank(*process.displayName)) {
        return *process.displayName;
    }
    if (!nametext::isAbsolute(process.name)) {
        return normalizedDisplayName(process.name);
    }
    if (auto bundle = topLevelAppBundlePath(process.name)) {
        return normalizedDisplayName(deletingPathExtension(nametext::lastPathComponent(*bundle)));
    }
    return normalizedDisplayName(nametext::lastPathComponent(process.name));
}

std::optional<std::string> processAppBundlePath(const ProcessDrain& process) {
    // Without this check a relative "Tool.app" would come back as "/Tool.app", a path the process
    // never had.
    if (!nametext::isAbsolute(process.name)) {
        return std::nullopt;
    }
    return topLevelAppBundlePath(process.name);
}

std::optional<std::string> processExecutablePath(const ProcessDrain& process) {
    if (!nametext::isAbsolute(process.name)) {
        return std::nullopt;
    }
    return process.name;
}

// The extras add up to at most 4, less than the gaps between 0, 10 and 30, so they only order
// processes whose names are of the same kind.
int processPresentationScore(const ProcessDrain& process) {
    int score = 0;
    if (nametext::isAbsolute(process.name)) {
        score = hasTopLevelAppBundle(process.name) ? 30 : 10;
    }
    if (process.bundleID && !process.bundleID->empty()) {
        score += 3;
    }
    if (process.pid > 0) {
        score += 1;
    }
    return score;
}

std::optional<std::string> processSubtitleText(const ProcessDrain& process) {
    // The folded row of the system's processes says what it holds; its identifier is internal.
    if (process.bundleID == AppleProcessDetector::systemProcessesBundleID) {
        return std::string(AppleProcessDetector::systemProcessesSubtitle);
    }
    if (nametext::isAbsolute(process.name)) {
        if (auto bundle = topLevelAppBundlePath(process.name)) {
            return bundle;
        }
        return process.name;
    }
    if (process.bundleID && !process.bundleID->empty()) {
        return *process.bundleID;
    }
    const auto trimmed = nametext::trimmedView(process.name);
    // The raw name is worth a second line only when the title changed it: "com.example.Helper" is
    // titled "Helper" and keeps its full name here, while a plain "tool" gets no subtitle.
    if (!trimmed.empty() && trimmed != processDisplayName(process)) {
        return std::string(trimmed);
    }
    return std::nullopt;
}

bool isAppleSystemProcess(const ProcessDrain& process) {
    // Kernel threads have no executable; the kernel starts them all under kthreadd, pid 2.
    constexpr std::int64_t kKernelThreadParent = 2;
    if (!nametext::isAbsolute(process.name) &&
        (process.pid == kKernelThreadParent || process.parentPID == kKernelThreadParent)) {
        return true;
    }
    // The collector keys an application unit's processes by its id ("application:<uid>:<id>").
    const bool applicationUnit = process.bundleID && !process.bundleID->empty() &&
                                 process.processGroupKey &&
                                 process.processGroupKey->starts_with("application:");
    // Whatever is not settled as a kernel thread above is left to the detector, which gets the
    // shown name as well as the raw one.
    return AppleProcessDetector::isAppleSystemProcess(process.name, process.bundleID,
                                                      processDisplayName(process), applicationUnit);
}

bool processPowerMeasured(const DrainSnapshot& snapshot) {
    return !snapshot.telemetry || snapshot.telemetry->powermetricsCommandOK;
}

// A missing reading counts as 0, and the sum is not capped: 80 for the row and 45 for a member
// give 125.
double processorShare(const ProcessDrain& row, std::span<const ProcessDrain> members) {
    double share = row.rawCPUPercent.value_or(0.0);
    for (const auto& member : members) {
        share += member.rawCPUPercent.value_or(0.0);
    }
    return share;
}

} // namespace voltaro
