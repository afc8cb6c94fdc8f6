// The cheap ways of naming the newest snapshot of a window must give exactly what the window's
// full presentation context gives, as the window slides: processes come and go, are renamed,
// reuse pids, and the snapshots that gave an alias or held an ancestor leave the window.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "naming/process_attribution_presentation_service.h"
#include "naming_test_support.h"

namespace voltaro {
namespace {

namespace service = ProcessAttributionPresentationService;
using testing::process;
using testing::snapshotOf;

// Slides a window of `size` snapshots over `sequence`; at each step the newest snapshot is named
// both ways and grouped both ways.
void expectSameNamesWhileSliding(const std::vector<DrainSnapshot>& sequence, std::size_t size) {
    std::vector<DrainSnapshot> window;
    service::PresentationWindow kept(size);
    for (std::size_t step = 0; step < sequence.size(); ++step) {
        window.push_back(sequence[step]);
        if (window.size() > size) {
            window.erase(window.begin());
        }
        SCOPED_TRACE("step " + std::to_string(step));
        const auto fromContext =
            service::annotateSnapshot(window.back(), service::makePresentationContext(window));
        const auto cheap = service::annotateSnapshot(window.back(), window);
        ASSERT_EQ(cheap, fromContext);
        // Kept from snapshot to snapshot: what left the window must no longer name anything.
        ASSERT_EQ(kept.append(sequence[step]), fromContext);
        ASSERT_TRUE(std::ranges::equal(kept.snapshots(), window));

        const StringMap<double> wh{{"Editor", 1.5}, {"node", 0.25}};
        for (const DrainSnapshot* shown : {&std::as_const(window.back()), &fromContext}) {
            const auto eager = service::groupVisibleProcesses(
                *shown, service::makeLatestOnlyPresentationContext(window), wh);
            ASSERT_EQ(service::groupVisibleProcessesOverWindow(*shown, window, wh), eager);
        }
    }
}

ProcessDrain withNames(ProcessDrain row, std::optional<std::string> displayName,
                       std::optional<std::string> canonicalName = std::nullopt,
                       std::optional<std::string> groupKey = std::nullopt) {
    row.displayName = std::move(displayName);
    row.canonicalName = std::move(canonicalName);
    row.processGroupKey = std::move(groupKey);
    return row;
}

TEST(WindowNamingEquivalence, ScriptedDeparturesRenamesAndEviction) {
    const std::string editor = "/Applications/Editor.app/Contents/MacOS/Editor";
    const std::string userEditor = "/home/u/Apps/Editor.APP/Contents/MacOS/editor";
    const auto launcher = process(1, "/sbin/init", std::nullopt, 0);
    std::vector<DrainSnapshot> sequence;
    // 0: the bundle gives the "editor" alias its best score; its tool runs under it.
    sequence.push_back(snapshotOf({launcher, process(100, editor, "com.example.editor", 1),
                                   process(200, "node", std::nullopt, 100),
                                   process(300, "Editor", std::nullopt, 1)},
                                  0));
    // 1: the bundle has gone; the tool's parent is only in the older snapshot.
    sequence.push_back(snapshotOf({launcher, process(200, "node", std::nullopt, 100),
                                   process(300, "Editor", std::nullopt, 1),
                                   process(400, userEditor, std::nullopt, 1)},
                                  5));
    // 2: a lower-scored bundle of the same leaf with a display name of its own, twice under one
    // pid with different display names; pid 300 is reused by another program.
    sequence.push_back(snapshotOf({launcher, withNames(process(400, userEditor), "Old Editor"),
                                   withNames(process(400, userEditor), "User Editor"),
                                   process(300, "(Editor)", std::nullopt, 400),
                                   process(300, "python3", std::nullopt, 400),
                                   process(200, "node", std::nullopt, 100)},
                                  10));
    // 3: renamed in place; rows with stored names and collector keys; a parent loop.
    sequence.push_back(snapshotOf(
        {launcher, withNames(process(400, userEditor, "org.example.editor", 1), "Renamed"),
         withNames(process(500, "worker", std::nullopt, 501), std::nullopt, "Stored Name"),
         withNames(process(501, "worker2", std::nullopt, 500), std::nullopt, std::nullopt,
                   "program:worker2"),
         withNames(process(502, "svc", std::nullopt, 400), "Service", std::nullopt,
                   "application:editor"),
         withNames(process(503, "blank", std::nullopt, 400), "  ", " ", " "),
         process(200, "node", std::nullopt, 100)},
        15));
    // 4, 5: the window has slid past the snapshots that held the first bundle.
    sequence.push_back(snapshotOf({launcher, process(300, "Editor", std::nullopt, 1),
                                   process(200, "node", std::nullopt, 400)},
                                  20));
    sequence.push_back(snapshotOf({process(300, "Editor", std::nullopt, 1)}, 25));
    for (const std::size_t size : {1U, 2U, 3U, 24U}) {
        SCOPED_TRACE("window " + std::to_string(size));
        expectSameNamesWhileSliding(sequence, size);
    }
}

TEST(WindowNamingEquivalence, AnAncestorStaysWhileALaterSnapshotHoldsIt) {
    const auto editor =
        process(100, "/Applications/Editor.app/Contents/MacOS/Editor", "com.example.editor", 1);
    const auto tool = process(200, "node", std::nullopt, 100);
    // The application's rows leave with the oldest snapshot, but a later one still holds it.
    const std::vector<DrainSnapshot> sequence{snapshotOf({editor}, 0), snapshotOf({editor}, 5),
                                              snapshotOf({tool}, 10), snapshotOf({tool}, 15),
                                              snapshotOf({tool}, 20)};
    expectSameNamesWhileSliding(sequence, 3);
}

// Random process tables with every kind of name the rules tell apart.
class RandomTables {
public:
    explicit RandomTables(unsigned seed) : random_(seed) {}

    DrainSnapshot next(double timestamp) {
        // Processes come and go: a few leave and a few arrive each snapshot.
        std::erase_if(live_, [&](const ProcessDrain&) { return pick(10) == 0; });
        for (int arrivals = pick(4); arrivals > 0; --arrivals) {
            live_.push_back(randomRow());
        }
        std::vector<ProcessDrain> rows;
        for (auto& row : live_) {
            if (pick(12) == 0) {
                row.displayName = randomOptional(kDisplayNames);
            }
            if (pick(15) == 0) {
                row.bundleID = randomOptional(kBundleIDs);
            }
            row.drainW = 0.1 * pick(30);
            rows.push_back(row);
            if (pick(25) == 0) {
                // The same process twice in one snapshot, named differently.
                ProcessDrain twin = row;
                twin.displayName = randomOptional(kDisplayNames);
                rows.push_back(twin);
            }
        }
        std::shuffle(rows.begin(), rows.end(), random_);
        return snapshotOf(std::move(rows), timestamp);
    }

private:
    static constexpr const char* kNames[] = {
        "/Applications/Editor.app/Contents/MacOS/Editor",
        "/Applications/Editor.app/Contents/Frameworks/Editor Helper.app/Contents/MacOS/Editor "
        "Helper",
        "/opt/Editor.APP/Contents/MacOS/editor",
        "/System/Applications/Mail.app/Contents/MacOS/Mail",
        "/usr/bin/python3",
        "/usr/lib/firefox/firefox",
        "Editor",
        "editor",
        "node",
        "(kworker)",
        "com.example.Daemon",
        "",
        "  ",
        "/opt/Édition.app/Contents/MacOS/Édition",
        "Élan",
    };
    static constexpr const char* kDisplayNames[] = {"Editor",  "Edit", "",    "  ",
                                                    "Firefox", "Mail", "Élan"};
    static constexpr const char* kBundleIDs[] = {"com.example.editor", "com.apple.mail",
                                                 "org.mozilla.firefox", ""};
    static constexpr const char* kGroupKeys[] = {
        "application:editor", "program:python3", "process:42", "name:editor", "", " "};

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    template <std::size_t N>
    std::optional<std::string> randomOptional(const char* const (&values)[N]) {
        const int i = pick(static_cast<int>(N) + 1);
        return i == static_cast<int>(N) ? std::nullopt : std::optional<std::string>(values[i]);
    }

    ProcessDrain randomRow() {
        // Few pids, so that pids are reused and parents and loops occur.
        ProcessDrain row =
            process(pick(40), kNames[pick(std::size(kNames))], randomOptional(kBundleIDs));
        if (pick(5) != 0) {
            row.parentPID = pick(40);
        }
        row.displayName = pick(3) == 0 ? randomOptional(kDisplayNames) : std::nullopt;
        row.canonicalName = pick(4) == 0 ? randomOptional(kDisplayNames) : std::nullopt;
        row.processGroupKey = pick(3) == 0 ? randomOptional(kGroupKeys) : std::nullopt;
        return row;
    }

    std::mt19937 random_;
    std::vector<ProcessDrain> live_;
};

TEST(WindowNamingEquivalence, RandomSequences) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomTables tables(seed);
        std::vector<DrainSnapshot> sequence;
        for (int i = 0; i < 40; ++i) {
            sequence.push_back(tables.next(5.0 * i));
        }
        expectSameNamesWhileSliding(sequence, 6);
    }
}

TEST(WindowNamingEquivalence, SnapshotOutsideTheWindowIsNamedByTheWholeContext) {
    const auto window = std::vector<DrainSnapshot>{
        snapshotOf({process(100, "/Applications/Editor.app/Contents/MacOS/Editor",
                            "com.example.editor", 1)}),
        snapshotOf({process(7, "Editor", std::nullopt, 100)})};
    const auto other = snapshotOf({process(100, "node", std::nullopt, 100)});
    EXPECT_EQ(service::annotateSnapshot(other, window),
              service::annotateSnapshot(other, service::makePresentationContext(window)));
    EXPECT_EQ(service::annotateSnapshot(window.front(), window),
              service::annotateSnapshot(window.front(), service::makePresentationContext(window)));
}

} // namespace
} // namespace voltaro
