// Rows that share a name under different collector keys keep their own energy through every
// consumer of per-row energy: the engine's process outputs, the windowed summary, the stored
// window's groups, the details window's table and the popover, whether read straight from the
// history or through the aggregation store the running program reads them from.

#include "details/details_data_pipeline.h"
#include "details/graph_build_engine.h"
#include "details/windowed_process_summary.h"
#include "detailswindow/displayed_process_selection.h"
#include "naming/process_attribution_presentation_service.h"
#include "sampling/frontend_aggregation_store.h"
#include "store/details_read_model_builders.h"
#include "viewmodel/details_read_model_window.h"
#include "viewmodel/popover_top_processes.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace voltaro {
namespace {

namespace Presentation = ProcessAttributionPresentationService;

constexpr double kStart = 800000000.0;
constexpr double kStepSeconds = 10.0;
constexpr int kSnapshots = 37;

// One process as the collector annotates it, with its power and the snapshots it appears in.
struct Track {
    std::int64_t pid;
    std::string path;
    std::string displayName;
    std::string canonicalName;
    std::string key;
    double watts;
    int firstSnapshot = 0;
    int lastSnapshot = kSnapshots - 1;

    bool activeAt(int i) const { return i >= firstSnapshot && i <= lastSnapshot; }
};

ProcessDrain rowOf(const Track& track) {
    ProcessDrain row;
    row.pid = track.pid;
    row.name = track.path;
    row.displayName = track.displayName;
    // "-" stands for a row read without a canonical name.
    if (track.canonicalName != "-") {
        row.canonicalName = track.canonicalName;
    }
    row.processGroupKey = track.key;
    row.drainW = track.watts;
    return row;
}

std::vector<DrainSnapshot> historyOf(const std::vector<Track>& tracks, double otherW) {
    std::vector<DrainSnapshot> history;
    for (int i = 0; i < kSnapshots; ++i) {
        DrainSnapshot snapshot;
        snapshot.timestamp = Date(kStart + i * kStepSeconds);
        snapshot.totalDischargeW = otherW;
        for (const auto& track : tracks) {
            if (track.activeAt(i)) {
                snapshot.processes.push_back(rowOf(track));
                snapshot.totalDischargeW += track.watts;
            }
        }
        snapshot.unattributedW = otherW;
        history.push_back(std::move(snapshot));
    }
    return history;
}

// A track's own energy: trapezoids between snapshots, 0 W where it is absent.
double ownWh(const Track& track) {
    double wh = 0.0;
    for (int i = 1; i < kSnapshots; ++i) {
        const double before = track.activeAt(i - 1) ? track.watts : 0.0;
        const double after = track.activeAt(i) ? track.watts : 0.0;
        wh += (before + after) / 2.0 * kStepSeconds / 3600.0;
    }
    return wh;
}

double totalWh(const std::vector<DrainSnapshot>& history) {
    double wh = 0.0;
    for (std::size_t i = 1; i < history.size(); ++i) {
        wh += (history[i - 1].totalDischargeW + history[i].totalDischargeW) / 2.0 * kStepSeconds /
              3600.0;
    }
    return wh;
}

// The store's grouped rows of the history: one per key and snapshot, as its query sums them.
std::vector<GroupedProcessWindowRow> storedRowsOf(const std::vector<DrainSnapshot>& history) {
    std::vector<GroupedProcessWindowRow> rows;
    for (const auto& snapshot : history) {
        std::map<std::string, std::pair<std::string, double>> byKey;
        for (const auto& process : snapshot.processes) {
            auto& [name, watts] = byKey[*process.processGroupKey];
            name = process.canonicalName.value_or(*process.displayName);
            watts += process.drainW;
        }
        for (const auto& [key, entry] : byKey) {
            rows.push_back(GroupedProcessWindowRow{snapshot.timestamp.unixSeconds(), key,
                                                   entry.first, entry.second});
        }
    }
    return rows;
}

std::string program(const std::string& owner, const std::string& where, const std::string& path) {
    return "program:" + owner + ":" + where + ":" + path;
}

struct Case {
    const char* what;
    std::vector<Track> tracks;
};

std::vector<Case> cases() {
    std::vector<Case> all;
    // Two terminals' shells at 2 W and 1 W.
    all.push_back({"two terminals",
                   {{101, "/usr/bin/bash", "bash", "bash",
                     program("1000", "session-11", "/usr/bin/bash"), 2.0},
                    {102, "/usr/bin/bash", "bash", "bash",
                     program("1000", "session-12", "/usr/bin/bash"), 1.0}}});
    // Eight shells, each with a power of its own.
    Case eight{"eight shells", {}};
    for (int i = 0; i < 8; ++i) {
        eight.tracks.push_back(
            {200 + i, "/usr/bin/bash", "bash", "bash",
             program("1000", "session-" + std::to_string(20 + i), "/usr/bin/bash"),
             0.25 * (i + 1)});
    }
    all.push_back(eight);
    // /a/napper ends halfway; /b/napper runs on.
    all.push_back({"napper of two folders, one ended",
                   {{301, "/a/napper", "napper", "napper",
                     program("1000", "session-3", "/a/napper"), 0.9, 0, kSnapshots / 2},
                    {302, "/b/napper", "napper", "napper",
                     program("1000", "session-3", "/b/napper"), 1.25}}});
    // The same program run by two users.
    all.push_back({"another user's copy",
                   {{401, "/usr/bin/sleep", "sleep", "sleep",
                     program("1000", "session-3", "/usr/bin/sleep"), 0.4},
                    {402, "/usr/bin/sleep", "sleep", "sleep",
                     program("1001", "session-8", "/usr/bin/sleep"), 1.6}}});
    // A tool its application started outside the application's unit: named as itself, but its
    // canonical name is the application's.
    all.push_back({"a tool outside its unit",
                   {{501, "/usr/share/code/code", "Code", "Code", "application:1000:code", 3.0},
                    {502, "/usr/bin/git", "git", "Code",
                     program("1000", "session-3", "/usr/bin/git"), 0.7}}});
    // Rows the collector left without a canonical name, or with a blank one.
    all.push_back(
        {"shells without a canonical name",
         {{601, "/usr/bin/bash", "bash", "-", program("1000", "session-61", "/usr/bin/bash"), 1.1},
          {602, "/usr/bin/bash", "bash", " ", program("1000", "session-62", "/usr/bin/bash"), 0.6},
          {603, "/usr/lib/firefox/firefox", "firefox", " ", "application:1000:firefox", 2.2},
          {604, "/usr/lib/thunderbird/thunderbird", "thunderbird", "-",
           "application:1000:thunderbird", 0.3}}});
    return all;
}

// The energy each consumer gives the row of `key` in its output.
struct RowEnergies {
    std::map<std::string, double> engine;
    std::map<std::string, double> windowed;
    std::map<std::string, double> stored;
    std::map<std::string, double> table;
    std::map<std::string, double> storedTable;
    std::map<std::string, double> popover;
    // Through the aggregation store: the popover from its hour summary, and per period the
    // details pipeline's groups and the rows the details table shows.
    std::map<std::string, double> storePopover;
    std::map<std::string, std::map<std::string, double>> storeGroups;
    std::map<std::string, std::map<std::string, double>> storeTable;
};

const std::vector<GraphPeriodSpec> kPeriods = {
    {"1H", 3600, 60}, {"8H", 28800, 60}, {"24H", 86400, 60}, {"7D", 604800, 40}};

std::string keyOf(const ProcessDrain& row) {
    return row.processGroupKey.value_or("");
}

void addGroups(const std::vector<ProcessGroup>& groups, std::map<std::string, double>& into) {
    for (const auto& group : groups) {
        into[keyOf(group.processes.front())] += group.totalEnergyWh;
    }
}

RowEnergies energiesOf(const std::vector<DrainSnapshot>& history) {
    RowEnergies energies;
    const DrainSnapshot& latest = history.back();
    const GraphPeriodSpec hour{"1H", 3600, 60};

    const auto engineOutput =
        GraphBuildEngine::rebuildDetailsOutput(history, latest, hour, nullptr, std::nullopt);
    addGroups(engineOutput.processGroups, energies.engine);

    const auto summary = WindowedProcessSummaryBuilder::summarize(history, latest, 3600);
    addGroups(summary.processGroups, energies.windowed);

    DetailsPipelineOutput storedOutput;
    storedOutput.processGroups =
        details_builders::buildGroupedProcessData(latest, storedRowsOf(history)).processGroups;
    for (const auto& group : storedOutput.processGroups) {
        energies.stored[group.processes.front().processGroupKey.value_or("")] +=
            group.totalEnergyWh;
    }

    // The details window's table, with the period's energies of the engine and of the store.
    using Consumer = std::pair<const DetailsPipelineOutput*, std::map<std::string, double>*>;
    for (auto [output, into] : {Consumer{&engineOutput, &energies.table},
                                Consumer{&storedOutput, &energies.storedTable}}) {
        DisplayedProcessSelectionRequest request;
        request.snapshot = latest;
        request.groupedWhByIdentity = historicalWhByIdentity(output);
        const auto selection = buildDisplayedProcessSelection(request);
        for (const auto& row : selection.items) {
            (*into)[keyOf(row)] += selection.totalWhByID.at(row.id());
        }
    }

    // The popover reads the hour's energies by the same identities.
    FrontendHourSummary hourSummary;
    hourSummary.processWhByRowIdentity = historicalWhByIdentity(&engineOutput);
    for (const auto& row : buildPopoverTopProcesses(hourSummary, latest, history, {}, {})) {
        energies.popover[keyOf(row.process)] += row.hourlyEnergyWh;
    }

    // The running program: every reading went through the aggregation store; the popover reads
    // the store's hour summary, a details period merges the store's buckets with the stored rows.
    FrontendAggregationStore store;
    for (const auto& snapshot : history) {
        store.ingest(snapshot);
    }
    for (const auto& row :
         buildPopoverTopProcesses(store.recentHourSummary(), latest, history, {}, {})) {
        energies.storePopover[keyOf(row.process)] += row.hourlyEnergyWh;
    }
    for (const auto& period : kPeriods) {
        const auto window = mergedDetailsWindow(store.syntheticBuckets(period, latest), history);
        const auto output = DetailsDataPipeline::rebuild(
            window.snapshots, window.coveredSeconds, latest, period.seconds, period.graphMaxPoints);
        addGroups(output.processGroups, energies.storeGroups[period.label]);
        DisplayedProcessSelectionRequest request;
        request.snapshot = latest;
        request.groupedWhByIdentity = historicalWhByIdentity(&output);
        const auto selection = buildDisplayedProcessSelection(request);
        for (const auto& row : selection.items) {
            energies.storeTable[period.label][keyOf(row)] += selection.totalWhByID.at(row.id());
        }
    }
    return energies;
}

TEST(SameNameRowsTest, EachRowKeepsItsOwnEnergy) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.what);
        const auto history = historyOf(c.tracks, 1.5);
        const auto energies = energiesOf(history);
        const double total = totalWh(history);
        struct Consumer {
            std::string what;
            const std::map<std::string, double>* byKey;
            // The popover shows only the five highest rows.
            std::size_t rowLimit = 100;
            // The pipeline's groups over a period may keep a process that has ended since.
            bool keepsEnded = false;
        };
        std::vector<Consumer> consumers = {
            {"engine", &energies.engine},
            {"windowed summary", &energies.windowed},
            {"stored window", &energies.stored},
            {"details table", &energies.table},
            {"details table over the stored window", &energies.storedTable},
            {"popover", &energies.popover, 5},
            {"popover over the aggregation store", &energies.storePopover, 5},
        };
        for (const auto& period : kPeriods) {
            consumers.push_back({"aggregation store's details " + period.label,
                                 &energies.storeGroups.at(period.label), 100, true});
            consumers.push_back({"details table over the aggregation store " + period.label,
                                 &energies.storeTable.at(period.label)});
        }
        for (const auto& [consumer, byKey, rowLimit, keepsEnded] : consumers) {
            SCOPED_TRACE(consumer);
            double sum = 0.0;
            for (const auto& [key, wh] : *byKey) {
                sum += wh;
            }
            EXPECT_LE(sum, total + 1e-12);
            for (const auto& track : c.tracks) {
                if (!track.activeAt(kSnapshots - 1) && !keepsEnded) {
                    // An ended process has no row; its energy must not land on another.
                    EXPECT_FALSE(byKey->contains(track.key)) << track.key;
                    continue;
                }
                if (!byKey->contains(track.key)) {
                    if (!track.activeAt(kSnapshots - 1)) {
                        continue;
                    }
                    EXPECT_GE(byKey->size(), rowLimit) << track.key << " has no row";
                    continue;
                }
                EXPECT_GT(byKey->at(track.key), 0.0) << track.key;
                EXPECT_NEAR(byKey->at(track.key), ownWh(track), 1e-9) << track.key;
            }
        }
        // A history inside both periods reads the same over a week as over a day.
        for (const auto* byPeriod : {&energies.storeGroups, &energies.storeTable}) {
            const auto& day = byPeriod->at("24H");
            const auto& week = byPeriod->at("7D");
            EXPECT_EQ(week.size(), day.size());
            for (const auto& [key, wh] : day) {
                EXPECT_NEAR(week.contains(key) ? week.at(key) : -1.0, wh, 1e-9) << key;
            }
        }
    }
}

// Rows that share a name say what sets them apart in the details table and in the popover.
TEST(SameNameRowsTest, RowsThatShareANameSayWhatSetsThemApart) {
    const std::vector<Track> tracks = {
        {301, "/a/napper", "napper", "napper", program("1000", "session-3", "/a/napper"), 0.9},
        {302, "/b/napper", "napper", "napper", program("1000", "session-3", "/b/napper"), 1.25},
        {401, "/usr/bin/sleep", "sleep", "sleep", program("1000", "session-3", "/usr/bin/sleep"),
         0.4},
        {402, "/usr/bin/sleep", "sleep", "sleep", program("1001", "session-8", "/usr/bin/sleep"),
         1.6},
        {501, "/usr/bin/vim", "vim", "vim", program("1000", "session-3", "/usr/bin/vim"), 0.2},
    };
    const auto history = historyOf(tracks, 1.0);
    const UserNameLookup users = [](std::int64_t uid) -> std::optional<std::string> {
        if (uid == 1001) {
            return "bob";
        }
        return std::nullopt;
    };
    const std::map<std::string, std::string> expected = {
        {tracks[0].key, "/a"},       {tracks[1].key, "/b"}, {tracks[2].key, "user 1000"},
        {tracks[3].key, "user bob"}, {tracks[4].key, ""},
    };

    DisplayedProcessSelectionRequest request;
    request.snapshot = history.back();
    request.userName = users;
    const auto selection = buildDisplayedProcessSelection(request);
    ASSERT_EQ(selection.items.size(), tracks.size());
    for (const auto& row : selection.items) {
        const auto found = selection.distinctionByID.find(row.id());
        EXPECT_EQ(found == selection.distinctionByID.end() ? "" : found->second,
                  expected.at(keyOf(row)))
            << keyOf(row);
    }
    // A filter that hides a row of the name leaves the rest saying what sets them apart from it.
    request.minDrainW = 1.0;
    const auto filtered = buildDisplayedProcessSelection(request);
    ASSERT_EQ(filtered.items.size(), 2U);
    for (const auto& row : filtered.items) {
        const auto found = filtered.distinctionByID.find(row.id());
        EXPECT_EQ(found == filtered.distinctionByID.end() ? "" : found->second,
                  expected.at(keyOf(row)))
            << keyOf(row);
    }

    const auto popover =
        buildPopoverTopProcesses({}, history.back(), history, {}, {}, nullptr, users);
    ASSERT_EQ(popover.size(), tracks.size());
    for (const auto& row : popover) {
        EXPECT_EQ(row.distinction, expected.at(keyOf(row.process))) << keyOf(row.process);
    }
}

} // namespace
} // namespace voltaro
