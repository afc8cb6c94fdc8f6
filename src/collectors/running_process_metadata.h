#pragma once

#include "core/date.h"
#include "platform/process_table.h"
#include "platform/running_applications.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace voltaro {

// Where a running process's executable is, and which application bundle holds it.
struct RunningProcessMetadata {
    std::optional<std::string> executablePath;
    std::optional<std::string> bundlePath;
    std::optional<std::string> bundleID;

    bool operator==(const RunningProcessMetadata&) const = default;
};

// Cache of metadata answers per process: a pid and its start time, since a pid that is reused
// names another program. Found answers stay fresh longer than not-found ones; a not-found answer
// for a known start time stays until that start time changes. The table drops what has not been
// asked for over the found answers' lifetime (processes that ended), and is bounded in size.
// Thread-safe; the resolver runs outside the lock.
class RunningProcessMetadataCache {
public:
    using Resolver = std::function<std::optional<RunningProcessMetadata>(std::int32_t)>;
    // The start time of a pid's process (any unit that differs between two processes of one
    // pid); absent when it cannot be read.
    using StartTimeProbe = std::function<std::optional<std::uint64_t>(std::int32_t)>;

    // Without a probe, lookups that give no start time are keyed by pid alone.
    RunningProcessMetadataCache(double hitTTL, double missTTL, std::int64_t maxEntries,
                                StartTimeProbe startTimeProbe = {});
    RunningProcessMetadataCache(const RunningProcessMetadataCache&) = delete;
    RunningProcessMetadataCache& operator=(const RunningProcessMetadataCache&) = delete;

    // The one cache of the process: 120 s for found answers, 15 s for not-found, 4096 entries;
    // start times from this machine's process table.
    static RunningProcessMetadataCache& shared();

    // The cached answer while fresh and stored for the same process (pid and start time);
    // otherwise asks `resolver` once (synchronously) and stores its answer, found or not.
    std::optional<RunningProcessMetadata> resolve(std::int32_t pid,
                                                  std::optional<std::uint64_t> startTime, Date now,
                                                  const Resolver& resolver);
    // The same with the start time from the cache's probe.
    std::optional<RunningProcessMetadata> resolve(std::int32_t pid, Date now,
                                                  const Resolver& resolver);

    // Drops the answer stored for `pid`: its process runs another program now.
    void forget(std::int32_t pid);
    // Drops the answer stored for the process of `pid` and `startTime` (any, when absent),
    // which has ended; a later process of the pid keeps its own.
    void forgetEnded(std::int32_t pid, std::optional<std::uint64_t> startTime);

    // How many lookups called the resolver.
    std::int64_t accessCount() const;
    std::size_t entryCount() const;

private:
    struct Entry {
        std::optional<std::uint64_t> startTime;
        std::optional<RunningProcessMetadata> metadata;
        double resolvedAtReference = 0;
        // The last lookup that found it: what pruning goes by.
        double usedAtReference = 0;
    };

    void pruneEntries(double nowReference);

    mutable std::mutex lock_;
    double hitTTL_;
    double missTTL_;
    std::int64_t maxEntries_;
    StartTimeProbe startTimeProbe_;
    // One entry per pid: a new process under the pid replaces its predecessor's.
    std::unordered_map<std::int32_t, Entry> entries_;
    std::int64_t accessCount_ = 0;
};

// Bundle identifiers by bundle path, kept for the life of the cache (absent answers included).
class BundleIdentifierCache {
public:
    using Opener = std::function<std::optional<std::string>(const std::string&)>;

    explicit BundleIdentifierCache(Opener opener);
    BundleIdentifierCache(const BundleIdentifierCache&) = delete;
    BundleIdentifierCache& operator=(const BundleIdentifierCache&) = delete;

    std::optional<std::string> bundleIdentifier(const std::string& bundlePath);

private:
    Opener opener_;
    std::mutex lock_;
    std::map<std::string, std::optional<std::string>> byBundlePath_;
};

// Asks the platform for the metadata of one process.
class RunningProcessMetadataResolver {
public:
    // Both must outlive the resolver.
    RunningProcessMetadataResolver(const ProcessTable& processes,
                                   const RunningApplications& applications);

    // Absent when nothing at all was found.
    std::optional<RunningProcessMetadata> resolvePid(std::int32_t pid) const;
    // The same for a process whose executable is known already.
    std::optional<RunningProcessMetadata>
    resolvePid(std::int32_t pid, std::optional<std::string> executablePath) const;

    // The process-wide resolver over /proc, and a lookup through it.
    static const RunningProcessMetadataResolver& shared();
    static std::optional<RunningProcessMetadata> resolve(std::int32_t pid);

    // The outermost ".app" bundle of an executable path, else the outermost ".xpc" one.
    static std::optional<std::string> bundlePath(std::string_view executablePath);

private:
    const ProcessTable& processes_;
    const RunningApplications& applications_;
    mutable BundleIdentifierCache bundleIdentifierCache_;
};

} // namespace voltaro
