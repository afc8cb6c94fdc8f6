/*
 * Tests the cache of per-process metadata and the resolver that finds such metadata. The cache
 * tests pass explicit times and a counting callback to resolve(), so nothing sleeps and a miss
 * shows up as a higher call count. An answer is reused depending on its age and, where known, on
 * the start time of the process. The resolver tests put fake process and application tables behind
 * RunningProcessMetadataResolver and check which source supplies each field and how often a bundle
 * is opened. The last test looks up the running test process itself.
 */
#include "collectors/running_process_metadata.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include <unistd.h>

namespace voltaro {
namespace {

const RunningProcessMetadata kFound{"/usr/bin/app", std::nullopt, std::nullopt};

// Counts resolver calls and answers from a table (absent for unknown pids).
struct CountingResolver {
    std::map<std::int32_t, RunningProcessMetadata> answers;
    int calls = 0;

    // The callback captures this, so the struct must stay in place while the callback is used. It
    // reads answers at call time, which lets tests change an answer between two lookups.
    RunningProcessMetadataCache::Resolver function() {
        return [this](std::int32_t pid) -> std::optional<RunningProcessMetadata> {
            ++calls;
            auto it = answers.find(pid);
            return it == answers.end() ? std::nullopt : std::optional(it->second);
        };
    }
};

// The base of 1000 leaves room for negative offsets: at(-30) is Date(970).
Date at(double seconds) {
    return Date(1000 + seconds);
}

TEST(RunningProcessMetadataCacheTest, FreshnessLimitsAreInclusive) {
    struct Case {
        bool found;
        double age;
        bool callsAgain;
    };
    // The cache below is built with 120 s for found answers, 15 s for not-found ones and room for
    // 4096 entries. An answer exactly at its limit is still used: not-found at 15.0 is a hit, at
    // 15.001 a miss. A negative age, as after the clock was set back, counts as fresh.
    const Case cases[] = {
        {false, 15.0, false},  {false, 15.001, true}, {true, 120.0, false},
        {true, 120.001, true}, {true, -30.0, false},  {false, -30.0, false},
    };
    for (const Case& c : cases) {
        RunningProcessMetadataCache cache(120, 15, 4096);
        CountingResolver resolver;
        if (c.found) {
            resolver.answers[7] = kFound;
        }
        auto resolve = resolver.function();
        auto first = cache.resolve(7, at(0), resolve);
        auto second = cache.resolve(7, at(c.age), resolve);
        EXPECT_EQ(first, second);
        EXPECT_EQ(resolver.calls, c.callsAgain ? 2 : 1) << "found " << c.found << " age " << c.age;
        // accessCount follows resolver calls, not lookups: two lookups with one hit give 1.
        EXPECT_EQ(cache.accessCount(), resolver.calls);
    }
}

TEST(RunningProcessMetadataCacheTest, AReusedPidIsAnotherProcess) {
    // pid 7 runs /usr/bin/app (started at tick 500), exits, and /usr/bin/other takes the pid.
    std::uint64_t startTick = 500;
    // The fourth argument supplies the start time when a lookup brings none. It reads startTick by
    // reference, so assigning the variable below is enough to play a reused pid.
    RunningProcessMetadataCache cache(
        120, 15, 4096, [&](std::int32_t) -> std::optional<std::uint64_t> { return startTick; });
    CountingResolver resolver;
    resolver.answers[7] = kFound;
    auto resolve = resolver.function();
    EXPECT_EQ(cache.resolve(7, at(0), resolve), kFound);
    EXPECT_EQ(cache.resolve(7, at(5), resolve), kFound);
    EXPECT_EQ(resolver.calls, 1);

    const RunningProcessMetadata other{"/usr/bin/other", std::nullopt, std::nullopt};
    resolver.answers[7] = other;
    startTick = 900;
    // The stored answer is only 10 s old and would pass the 120 s limit. The change of start from
    // 500 to 900 alone forces the new call.
    EXPECT_EQ(cache.resolve(7, at(10), resolve), other);
    EXPECT_EQ(resolver.calls, 2);
    // The start time can also come with the lookup; the old process's answer is gone.
    EXPECT_EQ(cache.resolve(7, std::uint64_t{900}, at(11), resolve), other);
    EXPECT_EQ(resolver.calls, 2);
    resolver.answers.erase(7);
    // Asking with the old start 500 must miss, because the entry now belongs to 900. The resolver
    // no longer knows pid 7, so the result is empty and the count reaches 3.
    EXPECT_EQ(cache.resolve(7, std::uint64_t{500}, at(12), resolve), std::nullopt);
    EXPECT_EQ(resolver.calls, 3);
}

// An entry goes when the ended start is unknown or equals the stored one. It stays when the ended
// start is known and the stored one differs or is absent, since it may describe a later process.
TEST(RunningProcessMetadataCacheTest, AnEndedProcessIsForgottenButNotTheNextOfItsPid) {
    const struct {
        const char* what;
        std::optional<std::uint64_t> stored;
        std::optional<std::uint64_t> ended;
        bool kept;
    } cases[] = {
        {"the process that ended", 500, 500, false},
        {"a later process of the pid", 900, 500, true},
        {"an ended process of unknown start", 500, std::nullopt, false},
        {"an answer stored without a start", std::nullopt, std::nullopt, false},
        {"an answer without a start for a known ended one", std::nullopt, 500, true},
    };
    for (const auto& c : cases) {
        RunningProcessMetadataCache cache(120, 15, 4096);
        CountingResolver resolver;
        resolver.answers[7] = kFound;
        resolver.answers[8] = kFound;
        auto resolve = resolver.function();
        cache.resolve(7, c.stored, at(0), resolve);
        cache.resolve(8, std::uint64_t{500}, at(0), resolve);
        cache.forgetEnded(7, c.ended);
        // Pid 8 always accounts for one entry, so 2 means that pid 7 was kept and 1 that it was
        // dropped.
        EXPECT_EQ(cache.entryCount(), c.kept ? 2u : 1u) << c.what;
        // Another pid's answer stays, and is not asked for again.
        cache.resolve(8, std::uint64_t{500}, at(1), resolve);
        EXPECT_EQ(resolver.calls, 2) << c.what;
    }
}

TEST(RunningProcessMetadataCacheTest, ANotFoundAnswerStandsUntilTheStartTimeChanges) {
    // pid 3 is a kernel thread (no executable) started at tick 40; its pid is later reused.
    std::uint64_t startTick = 40;
    RunningProcessMetadataCache cache(
        120, 15, 4096, [&](std::int32_t) -> std::optional<std::uint64_t> { return startTick; });
    CountingResolver resolver;
    auto resolve = resolver.function();
    // The later times go past both the 15 s and the 120 s limit, yet the resolver is asked just
    // once, as the start stays 40.
    for (double seconds : {0.0, 16.0, 100.0, 200.0, 310.0}) {
        EXPECT_EQ(cache.resolve(3, at(seconds), resolve), std::nullopt);
    }
    EXPECT_EQ(resolver.calls, 1);
    resolver.answers[3] = kFound;
    startTick = 7000;
    EXPECT_EQ(cache.resolve(3, at(311), resolve), kFound);
    EXPECT_EQ(resolver.calls, 2);
    // Without a start time a not-found answer still lasts 15 s only.
    resolver.answers.erase(3);
    // The found answer from 311 s is only 89 s old, but it was stored with a start and does not
    // serve a lookup without one. The second lookup comes 16 s later, over the 15 s limit, so both
    // call the resolver and the count goes from 2 to 4.
    EXPECT_EQ(cache.resolve(3, std::nullopt, at(400), resolve), std::nullopt);
    EXPECT_EQ(cache.resolve(3, std::nullopt, at(416), resolve), std::nullopt);
    EXPECT_EQ(resolver.calls, 4);
}

TEST(RunningProcessMetadataCacheTest, PruningDropsWhatNobodyAskedForAgain) {
    RunningProcessMetadataCache cache(
        120, 15, 4096, [](std::int32_t pid) -> std::optional<std::uint64_t> { return pid * 10; });
    CountingResolver resolver;
    resolver.answers[1] = kFound;
    auto resolve = resolver.function();
    cache.resolve(1, at(0), resolve); // found, asked for again at 100 s
    cache.resolve(2, at(0), resolve); // not found, asked for again at 100 s
    cache.resolve(3, at(0), resolve); // not found, its process ended
    cache.resolve(1, at(100), resolve);
    cache.resolve(2, at(100), resolve);
    // These 61 new pids follow the 3 calls made at 0 s; the lookups at 100 s were hits. The last
    // one is therefore call 64, which prunes at 130 s. Pids 1 and 2 were last asked for 30 s
    // before, pid 3 130 s before, so only pid 3 is over 120 s and 64 entries become 63.
    for (std::int32_t pid = 100; pid < 161; ++pid) {
        cache.resolve(pid, at(130), resolve);
    }
    EXPECT_EQ(cache.accessCount(), 64);
    EXPECT_EQ(cache.entryCount(), 63u); // pid 3 went
    const int before = resolver.calls;
    // Still a hit 131 s after the answer was stored, because the start time of pid 2 is unchanged.
    cache.resolve(2, at(131), resolve);
    EXPECT_EQ(resolver.calls, before);
    cache.resolve(3, at(131), resolve);
    EXPECT_EQ(resolver.calls, before + 1);
}

TEST(RunningProcessMetadataCacheTest, EverySixtyFourthResolverCallPrunesByAge) {
    RunningProcessMetadataCache cache(120, 15, 4096);
    CountingResolver resolver;
    resolver.answers[1] = kFound;
    auto resolve = resolver.function();
    cache.resolve(1, at(0), resolve);  // found, will be 121 s old
    cache.resolve(2, at(61), resolve); // not found, will be 60 s old
    for (std::int32_t pid = 100; pid < 161; ++pid) {
        cache.resolve(pid, at(121), resolve);
        cache.resolve(pid, at(121), resolve); // hits do not count
    }
    EXPECT_EQ(cache.accessCount(), 63);
    EXPECT_EQ(cache.entryCount(), 63u); // no prune yet
    // Call 64 adds pid 999 and prunes pid 1, so the entry count stays at 63 although the content
    // changed.
    cache.resolve(999, at(121), resolve);
    EXPECT_EQ(cache.accessCount(), 64);
    // The 121 s old entry went; the 60 s old not-found entry stays although it is stale.
    EXPECT_EQ(cache.entryCount(), 63u);
    int before = resolver.calls;
    cache.resolve(1, at(121), resolve);
    EXPECT_EQ(resolver.calls, before + 1);
}

TEST(RunningProcessMetadataCacheTest, SizeBoundKeepsTheNewestEntries) {
    RunningProcessMetadataCache cache(120, 15, 100);
    CountingResolver resolver;
    for (std::int32_t pid = 1; pid <= 150; ++pid) {
        resolver.answers[pid] = kFound;
    }
    auto resolve = resolver.function();
    for (std::int32_t pid = 1; pid <= 150; ++pid) {
        // Each pid is stored 0.01 s after the one before, which gives the entries a clear order of
        // age. With room for 100, pids 51 to 150 remain.
        cache.resolve(pid, at(pid * 0.01), resolve);
    }
    EXPECT_EQ(cache.entryCount(), 100u);
    int before = resolver.calls;
    // All answers are under 2 s old here, so a miss can only come from the size bound. Pid 51 is
    // asked for first, since storing pid 50 again pushes another entry out of the full cache.
    cache.resolve(51, at(2), resolve); // among the newest 100: a hit
    EXPECT_EQ(resolver.calls, before);
    cache.resolve(50, at(2), resolve); // dropped: asks again
    EXPECT_EQ(resolver.calls, before + 1);
}

TEST(RunningProcessMetadataCacheTest, SharedInstanceIsOne) {
    EXPECT_EQ(&RunningProcessMetadataCache::shared(), &RunningProcessMetadataCache::shared());
}

TEST(BundlePathTest, OutermostApplicationBundleWins) {
    // A path component ending in .app wins over an .xpc one, even if the .xpc lies further out:
    // /opt/x/Tool.xpc/y/Helper.app/z gives the Helper.app path. An .xpc component counts only when
    // there is no .app. Letter case is ignored in the match but kept in the result, and a
    // directory merely named app does not match.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"/Applications/Foo.app/Contents/MacOS/Foo", "/Applications/Foo.app"},
        {"/Applications/Foo.app/Contents/XPCServices/Bar.xpc/Contents/MacOS/Bar",
         "/Applications/Foo.app"},
        {"/System/Library/Services/Baz.xpc/Contents/MacOS/Baz", "/System/Library/Services/Baz.xpc"},
        {"/Applications/Foo.APP/Contents/MacOS/Foo", "/Applications/Foo.APP"},
        {"/Applications/Outer.app/Contents/Inner.app/Contents/MacOS/x", "/Applications/Outer.app"},
        {"/opt/x/Tool.xpc/y/Helper.app/z", "/opt/x/Tool.xpc/y/Helper.app"},
        {"/Applications/Foo.app", "/Applications/Foo.app"},
        {"/usr/bin/qux", std::nullopt},
        {"/opt/app/bin/tool", std::nullopt},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(RunningProcessMetadataResolver::bundlePath(path), expected) << path;
    }
}

// Only executable paths can be filled in. The other queries give empty answers, so code that came
// to depend on them would find no process data here.
class FakeProcessTable final : public ProcessTable {
public:
    std::map<std::int64_t, std::string> exePaths;

    std::vector<std::int64_t> pids() const override { return {}; }
    std::optional<ProcessStat> stat(std::int64_t) const override { return std::nullopt; }
    std::optional<std::string> executablePath(std::int64_t pid) const override {
        auto it = exePaths.find(pid);
        return it == exePaths.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<std::uint64_t> residentBytes(std::int64_t) const override { return std::nullopt; }
    std::optional<Date> startTime(std::int64_t) const override { return std::nullopt; }
};

// Absent keys mean an unknown application or a bundle without identifier. The counters are mutable
// because the interface methods are const, and they also count lookups that find nothing.
class FakeApplications final : public RunningApplications {
public:
    std::map<std::int32_t, RunningApplication> applications;
    std::map<std::string, std::string> identifiers;
    mutable std::atomic<int> applicationLookups{0};
    mutable std::atomic<int> bundleOpens{0};

    std::optional<RunningApplication> application(std::int32_t pid) const override {
        ++applicationLookups;
        auto it = applications.find(pid);
        return it == applications.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<std::string> bundleIdentifier(const std::string& path) const override {
        ++bundleOpens;
        auto it = identifiers.find(path);
        return it == identifiers.end() ? std::nullopt : std::optional(it->second);
    }
};

TEST(RunningProcessMetadataResolverTest, CombinesExecutableBundleAndApplication) {
    FakeProcessTable table;
    FakeApplications apps;
    table.exePaths[10] = "/Applications/Foo.app/Contents/MacOS/Foo";
    apps.identifiers["/Applications/Foo.app"] = "com.example.foo";
    table.exePaths[11] = "/Applications/Bare.app/Contents/MacOS/Bare";
    // The two paths for pid 11 differ, so its check below can tell which one was taken.
    apps.applications[11] = RunningApplication{"/Elsewhere/Bare.app", "com.example.bare"};
    apps.applications[12] = RunningApplication{"/Applications/Web.app", "com.example.web"};
    apps.applications[13] = RunningApplication{"/Applications/Foo.app", std::nullopt};
    table.exePaths[14] = "/usr/bin/plain";
    RunningProcessMetadataResolver resolver(table, apps);

    // A bundle with an identifier answers without asking for the application.
    EXPECT_EQ(resolver.resolvePid(10),
              (RunningProcessMetadata{"/Applications/Foo.app/Contents/MacOS/Foo",
                                      "/Applications/Foo.app", "com.example.foo"}));
    EXPECT_EQ(apps.applicationLookups, 0);
    // The application's identifier fills in; the bundle path stays the executable's.
    EXPECT_EQ(resolver.resolvePid(11),
              (RunningProcessMetadata{"/Applications/Bare.app/Contents/MacOS/Bare",
                                      "/Applications/Bare.app", "com.example.bare"}));
    // No executable path: the application's bundle and identifier.
    EXPECT_EQ(resolver.resolvePid(12),
              (RunningProcessMetadata{std::nullopt, "/Applications/Web.app", "com.example.web"}));
    // An application without identifier: its bundle is opened (and that answer was cached).
    int opens = apps.bundleOpens;
    EXPECT_EQ(resolver.resolvePid(13),
              (RunningProcessMetadata{std::nullopt, "/Applications/Foo.app", "com.example.foo"}));
    // Depends on the order of the checks: pid 10 already opened Foo.app through this same
    // resolver. The answer is remembered by bundle, not by pid, so pid 13 can use it.
    EXPECT_EQ(apps.bundleOpens, opens);
    EXPECT_EQ(resolver.resolvePid(14),
              (RunningProcessMetadata{"/usr/bin/plain", std::nullopt, std::nullopt}));
    // With neither an executable path nor an application there is no metadata at all, whereas pid
    // 14 gets a result from its path alone.
    EXPECT_FALSE(resolver.resolvePid(15).has_value());
}

TEST(RunningProcessMetadataResolverTest, BundleWithoutIdentifierIsOpenedOnce) {
    FakeProcessTable table;
    FakeApplications apps;
    table.exePaths[20] = "/Applications/Quiet.app/Contents/MacOS/Quiet";
    RunningProcessMetadataResolver resolver(table, apps);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(resolver.resolvePid(20),
                  (RunningProcessMetadata{"/Applications/Quiet.app/Contents/MacOS/Quiet",
                                          "/Applications/Quiet.app", std::nullopt}));
    }
    // The missing identifier is remembered too; otherwise each of the three lookups would open the
    // bundle again.
    EXPECT_EQ(apps.bundleOpens, 1);
}

TEST(RunningProcessMetadataResolverTest, ResolvesThisProcessOnLinux) {
    auto metadata = RunningProcessMetadataResolver::resolve(static_cast<std::int32_t>(::getpid()));
    ASSERT_TRUE(metadata.has_value());
    ASSERT_TRUE(metadata->executablePath.has_value());
    // Tied to the file name of the test binary, so renaming that target means changing this line.
    EXPECT_TRUE(metadata->executablePath->ends_with("/collectors_tests"));
    EXPECT_FALSE(metadata->bundleID.has_value());
}

} // namespace
} // namespace voltaro
