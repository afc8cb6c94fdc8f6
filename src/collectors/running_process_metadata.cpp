/*
 * Finds a process's executable, bundle path and bundle identifier, and remembers the answers. A
 * lookup in the process cache first compares the start time and age of the stored entry; only on a
 * miss does it call the resolver it was given, then store the answer and now and then prune. The
 * platform resolver works from the executable path to a bundle and asks the running applications
 * for what is still lacking. Bundle identifiers have a cache of their own, keyed by path. Both
 * caches release their lock while the slow lookup runs, so two threads may look up the same key at
 * once, and the later store wins.
 */
#include "collectors/running_process_metadata.h"

#include <algorithm>
#include <vector>

namespace voltaro {

namespace {

// `age` (NaN included) is within `ttl` unless it is known to exceed it; a negative age, from a
// clock that went back, counts as fresh.
bool isWithin(double age, double ttl) {
    // An age equal to the ttl still counts: with a ttl of 15, ages -3 and 15 pass and 15.5 does
    // not.
    return !(age > ttl);
}

std::optional<std::size_t> findCaseInsensitiveAscii(std::string_view haystack,
                                                    std::string_view needle) {
    // Only A to Z are folded, whatever the locale; bytes of multi-byte characters must match
    // exactly.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                          [&](char a, char b) { return lower(a) == lower(b); });
    if (it == haystack.end()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(it - haystack.begin());
}

} // namespace

// A limit below 1 is raised to 1, so pruning can convert it to an unsigned count.
RunningProcessMetadataCache::RunningProcessMetadataCache(double hitTTL, double missTTL,
                                                         std::int64_t maxEntries,
                                                         StartTimeProbe startTimeProbe)
    : hitTTL_(hitTTL), missTTL_(missTTL), maxEntries_(maxEntries < 1 ? 1 : maxEntries),
      startTimeProbe_(std::move(startTimeProbe)) {}

RunningProcessMetadataCache& RunningProcessMetadataCache::shared() {
    // Built on the first call; the language makes that initialization thread-safe.
    static RunningProcessMetadataCache cache(
        120, 15, 4096, [](std::int32_t pid) -> std::optional<std::uint64_t> {
            if (auto stat = LinuxProcessTable::shared().stat(pid)) {
                return stat->startTimeTicks;
            }
            return std::nullopt;
        });
    return cache;
}

std::optional<RunningProcessMetadata>
RunningProcessMetadataCache::resolve(std::int32_t pid, Date now, const Resolver& resolver) {
    std::optional<std::uint64_t> startTime;
    if (startTimeProbe_) {
        // The probe runs before the lock is taken. With no probe, or when it finds nothing, the
        // start time stays absent and matches only an entry that was also stored without one.
        startTime = startTimeProbe_(pid);
    }
    return resolve(pid, startTime, now, resolver);
}

std::optional<RunningProcessMetadata>
RunningProcessMetadataCache::resolve(std::int32_t pid, std::optional<std::uint64_t> startTime,
                                     Date now, const Resolver& resolver) {
    const double nowReference = now.secondsSinceReferenceDate;
    {
        std::lock_guard guard(lock_);
        auto it = entries_.find(pid);
        // An entry of an earlier process under this pid is no answer for this one.
        if (it != entries_.end() && it->second.startTime == startTime) {
            Entry& entry = it->second;
            // A process without an executable (a kernel thread) cannot gain one: while its
            // start time is known and the same, the not-found answer stands.
            const bool lastingMiss = !entry.metadata && startTime.has_value();
            const double ttl = entry.metadata ? hitTTL_ : missTTL_;
            // With a not-found ttl of 15, a miss stored 20 seconds ago is still returned if its
            // start time is known and unchanged, but is resolved again if the start time is
            // absent.
            if (lastingMiss || isWithin(nowReference - entry.resolvedAtReference, ttl)) {
                // Only the time of use moves. The time of resolving stays, so frequent lookups
                // cannot keep a found answer beyond its ttl.
                entry.usedAtReference = nowReference;
                return entry.metadata;
            }
        }
    }
    // Called without the lock, so a slow resolver does not block other lookups. If it throws,
    // nothing is stored or counted.
    std::optional<RunningProcessMetadata> answer = resolver(pid);
    std::lock_guard guard(lock_);
    entries_.insert_or_assign(pid, Entry{startTime, answer, nowReference, nowReference});
    ++accessCount_;
    // Every 64th miss sweeps out old entries even while the table is small; going over the limit
    // prunes at once.
    if (accessCount_ % 64 == 0 || static_cast<std::int64_t>(entries_.size()) > maxEntries_) {
        pruneEntries(nowReference);
    }
    return answer;
}

// The caller must hold lock_, which is not recursive. Idle entries go first; if the table is still
// too large, the least recently used go as well.
void RunningProcessMetadataCache::pruneEntries(double nowReference) {
    // An entry nobody asked for over the found answers' lifetime is of a process that ended.
    std::erase_if(entries_, [&](const auto& item) {
        return !isWithin(nowReference - item.second.usedAtReference, hitTTL_);
    });
    if (static_cast<std::int64_t>(entries_.size()) <= maxEntries_) {
        return;
    }
    std::vector<std::pair<std::int32_t, double>> byTime;
    byTime.reserve(entries_.size());
    for (const auto& [pid, entry] : entries_) {
        byTime.emplace_back(pid, entry.usedAtReference);
    }
    auto keep = static_cast<std::size_t>(maxEntries_);
    // Puts the `keep` most recently used entries in front without sorting fully. The early return
    // above ensures that `keep` is less than the size. With a limit of 2 and use times 10, 30 and
    // 20, the entries used at 30 and 20 stay and the one used at 10 is erased.
    std::nth_element(byTime.begin(), byTime.begin() + static_cast<std::ptrdiff_t>(keep),
                     byTime.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    for (auto it = byTime.begin() + static_cast<std::ptrdiff_t>(keep); it != byTime.end(); ++it) {
        entries_.erase(it->first);
    }
}

void RunningProcessMetadataCache::forget(std::int32_t pid) {
    std::lock_guard guard(lock_);
    entries_.erase(pid);
}

void RunningProcessMetadataCache::forgetEnded(std::int32_t pid,
                                              std::optional<std::uint64_t> startTime) {
    std::lock_guard guard(lock_);
    const auto it = entries_.find(pid);
    // If the entry was stored for start time 7300, a call with 5000 leaves it alone. A call
    // without a start time drops it whatever it holds.
    if (it != entries_.end() && (!startTime || it->second.startTime == startTime)) {
        entries_.erase(it);
    }
}

std::int64_t RunningProcessMetadataCache::accessCount() const {
    std::lock_guard guard(lock_);
    return accessCount_;
}

std::size_t RunningProcessMetadataCache::entryCount() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

BundleIdentifierCache::BundleIdentifierCache(Opener opener) : opener_(std::move(opener)) {}

std::optional<std::string> BundleIdentifierCache::bundleIdentifier(const std::string& bundlePath) {
    {
        std::lock_guard guard(lock_);
        auto it = byBundlePath_.find(bundlePath);
        if (it != byBundlePath_.end()) {
            // A stored absent value is an answer too and is returned without opening the bundle
            // again.
            return it->second;
        }
    }
    // Opened outside the lock, so lookups of other bundles need not wait for it.
    std::optional<std::string> identifier = opener_(bundlePath);
    std::lock_guard guard(lock_);
    byBundlePath_.insert_or_assign(bundlePath, identifier);
    return identifier;
}

RunningProcessMetadataResolver::RunningProcessMetadataResolver(
    const ProcessTable& processes, const RunningApplications& applications)
    : processes_(processes), applications_(applications),
      bundleIdentifierCache_([&applications](const std::string& path) {
          return applications.bundleIdentifier(path);
      }) {}

const RunningProcessMetadataResolver& RunningProcessMetadataResolver::shared() {
    static const RunningProcessMetadataResolver resolver(LinuxProcessTable::shared(),
                                                         LinuxRunningApplications::shared());
    return resolver;
}

std::optional<RunningProcessMetadata> RunningProcessMetadataResolver::resolve(std::int32_t pid) {
    return shared().resolvePid(pid);
}

std::optional<RunningProcessMetadata>
RunningProcessMetadataResolver::resolvePid(std::int32_t pid) const {
    // Reads the executable path from the process table; an absent one still leaves the running
    // applications to ask.
    return resolvePid(pid, processes_.executablePath(pid));
}

std::optional<RunningProcessMetadata>
RunningProcessMetadataResolver::resolvePid(std::int32_t pid,
                                           std::optional<std::string> executablePath) const {
    RunningProcessMetadata metadata;
    metadata.executablePath = std::move(executablePath);
    if (metadata.executablePath) {
        metadata.bundlePath = bundlePath(*metadata.executablePath);
    }
    if (metadata.bundlePath) {
        metadata.bundleID = bundleIdentifierCache_.bundleIdentifier(*metadata.bundlePath);
        // An identifier found through the executable's own bundle settles it, and the running
        // applications are not asked.
        if (metadata.bundleID) {
            return metadata;
        }
    }
    std::optional<RunningApplication> application = applications_.application(pid);
    bool bundlePathFromApplication = false;
    // The application's bundle path only fills a gap; it does not replace one derived from the
    // executable.
    if (!metadata.bundlePath && application && application->bundlePath) {
        metadata.bundlePath = application->bundlePath;
        bundlePathFromApplication = true;
    }
    if (application && application->bundleIdentifier) {
        metadata.bundleID = application->bundleIdentifier;
    } else if (bundlePathFromApplication) {
        metadata.bundleID = bundleIdentifierCache_.bundleIdentifier(*metadata.bundlePath);
    }
    if (!metadata.executablePath && !metadata.bundlePath && !metadata.bundleID) {
        return std::nullopt;
    }
    return metadata;
}

std::optional<std::string> RunningProcessMetadataResolver::bundlePath(std::string_view path) {
    if (path.ends_with(".app") || path.ends_with(".xpc")) {
        return std::string(path);
    }
    // The whole path is searched for ".app/" before ".xpc/" is tried, so "/opt/A.app/B.xpc/c"
    // gives "/opt/A.app". The slash in the marker keeps a name such as "x.appdata" from matching.
    for (std::string_view marker : {std::string_view(".app/"), std::string_view(".xpc/")}) {
        if (auto at = findCaseInsensitiveAscii(path, marker)) {
            // Cuts just before the marker's slash and keeps the path's own spelling: in
            // "/opt/Foo.app/bin/x" the marker is at 8, and 8 + 5 - 1 = 12 characters give
            // "/opt/Foo.app".
            return std::string(path.substr(0, *at + marker.size() - 1));
        }
    }
    return std::nullopt;
}

} // namespace voltaro
