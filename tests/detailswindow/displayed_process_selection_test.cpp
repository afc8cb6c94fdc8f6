/*
 * Builds small process snapshots, passes them in a request to buildDisplayedProcessSelection and
 * checks the table that comes back. The result holds the ordered rows in items, plus maps keyed by
 * row id for energy, metadata and the processes beneath a row, so most checks first find a row and
 * then look up its id. Many cases share one machine whose system processes fold into a single
 * synthetic row; others bring their own rows for ties, NaN, naming and quitting. The last cases
 * check the helpers that supply the energy by identity, scale the panel and tell whether a filter
 * is active.
 */
#include "detailswindow/displayed_process_selection.h"

#include "naming/apple_process_detector.h"
#include "naming/naming_test_support.h"
#include "naming/process_attribution_presentation_service.h"
#include "naming/process_display.h"
#include "viewmodel/popover_top_processes.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace voltaro {
namespace {

using testing::process;
using testing::snapshotOf;

// The canonical name is what the rows are grouped by, so two rows given the same one become one
// table row. The energy share is fixed at a tenth of the drain, which lets a test derive the share
// of a merged row from its watts.
ProcessDrain row(std::int64_t pid, std::string name, std::string canonical, double drainW,
                 std::vector<std::string> flags = {},
                 std::optional<std::string> bundleID = std::nullopt) {
    auto p = process(pid, std::move(name), std::move(bundleID), std::nullopt, drainW);
    p.canonicalName = std::move(canonical);
    p.energyShare = drainW / 10;
    p.sourceFlags = std::move(flags);
    return p;
}

const std::string kSystem(AppleProcessDetector::systemProcessesRowName);
// Row ids are the pid, a hyphen and the name. The synthetic pid is asked of the service, not
// written out, so the tests keep working if the way it is derived changes.
const std::string kSystemID =
    std::to_string(ProcessAttributionPresentationService::stableSyntheticPID(kSystem)) + "-" +
    kSystem;

// Two user applications and two of the system's: journald alone, and PipeWire of three
// processes, which shows one member as its row and the other two beneath it.
struct Machine {
    // The four system processes draw 0.5, 0.3, 0.2 and 0.1 W. Their sum of 1.1 W lies between
    // node's 1.0 and Firefox's 2.0, and several sort and filter cases depend on that place.
    ProcessDrain journald =
        row(10, "/usr/lib/systemd/systemd-journald", "journald", 0.5, {"resource_fusion"});
    // The flags zeta and alpha are given in reverse alphabetical order across the group, so a
    // merged list that merely kept the input order would not match the sorted one expected below.
    ProcessDrain pipewireA = row(20, "pipewire", "PipeWire", 0.3, {"zeta"});
    ProcessDrain pipewireB = row(21, "pipewire", "PipeWire", 0.2);
    ProcessDrain pipewireC = row(22, "pipewire", "PipeWire", 0.1, {"alpha"});
    ProcessDrain firefox = row(30, "firefox", "Firefox", 2.0, {"powermetrics"});
    // Carrying both flags makes this row the fused one, while Firefox with powermetrics alone is
    // the measured one. The bundle identifier is the only field holding "nodejs", which the search
    // case looks for.
    ProcessDrain node =
        row(40, "node", "node", 1.0, {"powermetrics", "resource_fusion"}, "org.nodejs.node");

    DisplayedProcessSelectionRequest request() const {
        DisplayedProcessSelectionRequest r;
        r.snapshot = snapshotOf({journald, pipewireA, pipewireB, pipewireC, firefox, node});
        // These rows have no group key, so their energy is looked up by canonical name alone. The
        // folded row has no entry of its own and must add up those of its groups.
        r.groupedWhByIdentity = {
            {"journald", 1.0}, {"PipeWire", 2.5}, {"Firefox", 1.5}, {"node", 5.0}};
        return r;
    }
};

// Returns the raw process name, not the canonical or shown one: Firefox appears as "firefox".
// Order and duplicates are kept, so a comparison also catches a misplaced or repeated row.
std::vector<std::string> namesOf(const std::vector<ProcessDrain>& rows) {
    std::vector<std::string> names;
    for (const auto& r : rows) {
        names.push_back(r.name);
    }
    return names;
}

TEST(DisplayedProcessSelection, FoldsTheSystemRowsIntoOneLastRow) {
    const Machine m;
    auto request = m.request();
    request.sortOption = ProcessSortOption::whLow;
    // With the energies gone the chosen sort sees only ties, which exposes the order the rows had
    // before sorting.
    request.groupedWhByIdentity.clear();
    const auto selection = buildDisplayedProcessSelection(request);

    // Every Wh is 0, so the stable sort keeps the grouped order: the others by power, then the
    // folded row.
    EXPECT_EQ(namesOf(selection.items), (std::vector<std::string>{"firefox", "node", kSystem}));
    const auto& aggregate = selection.items.back();
    EXPECT_EQ(aggregate.id(), kSystemID);
    EXPECT_EQ(aggregate.bundleID, std::string(AppleProcessDetector::systemProcessesBundleID));
    EXPECT_EQ(aggregate.displayName, kSystem);
    EXPECT_EQ(aggregate.canonicalName, kSystem);
    EXPECT_EQ(aggregate.parentPID, std::nullopt);
    EXPECT_EQ(aggregate.processGroupKey, std::nullopt);
    EXPECT_EQ(aggregate.rawCPUPercent, std::nullopt);
    // 0.5 + 0.3 + 0.2 + 0.1 W gives 1.1 W, and the shares of a tenth each add up to 0.11. The
    // comparison allows for the rounding of such sums.
    EXPECT_DOUBLE_EQ(aggregate.drainW, 1.1);
    EXPECT_DOUBLE_EQ(aggregate.energyShare, 0.11);
    EXPECT_EQ(aggregate.sourceFlags,
              (std::vector<std::string>{"alpha", "resource_fusion", "zeta"}));
    EXPECT_EQ(selection.metadataByID.at(kSystemID), aggregate);

    // Members: PipeWire (the stronger system row) with its members first, then journald.
    const auto& members = selection.subprocessesByID.at(kSystemID);
    // Stops the test here if the count is wrong, since the lines below index up to 3. PipeWire
    // comes first because its three processes draw 0.6 W together against journald's 0.5 W, though
    // journald is the strongest single process.
    ASSERT_EQ(members.size(), 4u);
    EXPECT_EQ(members[3].pid, m.journald.pid);
    EXPECT_EQ(members[2].canonicalName, "PipeWire");
    EXPECT_EQ(members[0].canonicalName, "PipeWire");
    EXPECT_EQ(members[1].canonicalName, "PipeWire");
    // Only table rows get energy and metadata entries. An entry for a member as well would count
    // its energy twice for anyone summing the map.
    for (const auto& member : members) {
        EXPECT_FALSE(selection.totalWhByID.contains(member.id())) << member.id();
        EXPECT_FALSE(selection.metadataByID.contains(member.id())) << member.id();
    }
    EXPECT_EQ(selection.totalWhByID.size(), 3u);
    EXPECT_EQ(selection.metadataByID.size(), 3u);
    // Rows without members have no member entry.
    EXPECT_EQ(selection.subprocessesByID.size(), 1u);
}

TEST(DisplayedProcessSelection, EnergyComesFromTheGroupNames) {
    const Machine m;
    const auto selection = buildDisplayedProcessSelection(m.request());
    // journald's 1.0 Wh and PipeWire's 2.5 Wh, added for the folded row.
    EXPECT_DOUBLE_EQ(selection.totalWhByID.at(kSystemID), 3.5);
    EXPECT_DOUBLE_EQ(selection.totalWhByID.at(m.firefox.id()), 1.5);
    EXPECT_DOUBLE_EQ(selection.totalWhByID.at(m.node.id()), 5.0);

    // No read model yet: every row has an entry of 0.
    auto request = m.request();
    request.groupedWhByIdentity.clear();
    // Looping over a data member of the returned temporary keeps the whole temporary alive for the
    // loop. Reaching the map through a method that returns a reference would not do so before
    // C++23.
    for (const auto& [id, wh] : buildDisplayedProcessSelection(request).totalWhByID) {
        EXPECT_EQ(wh, 0.0) << id;
    }
}

TEST(DisplayedProcessSelection, SortOptions) {
    // By energy the rows stand at 5.0 (node), 3.5 (system) and 1.5 Wh (Firefox); by power at 2.0
    // (Firefox), 1.1 (system) and 1.0 W (node). The two rankings are opposite, so an option that
    // reads the wrong quantity fails.
    const struct {
        ProcessSortOption option;
        std::vector<std::string> order;
    } cases[] = {
        {ProcessSortOption::whHigh, {"node", kSystem, "firefox"}},
        {ProcessSortOption::whLow, {"firefox", kSystem, "node"}},
        {ProcessSortOption::wHigh, {"firefox", kSystem, "node"}},
        {ProcessSortOption::wLow, {"node", kSystem, "firefox"}},
        // Caseless: "System Processes" goes after "node", though 'S' sorts before 'n' as bytes.
        {ProcessSortOption::name, {"firefox", "node", kSystem}},
    };
    const Machine m;
    for (const auto& c : cases) {
        auto request = m.request();
        request.sortOption = c.option;
        EXPECT_EQ(namesOf(buildDisplayedProcessSelection(request).items), c.order)
            << rawValue(c.option);
    }
}

// Without the energy counters every row's power is a placeholder: the power options rank by
// processor use, the grouped rows and the folded system row by all their processes', in the
// order the popover shows.
TEST(DisplayedProcessSelection, WithoutMeasuredPowerThePowerOptionsRankByProcessorUse) {
    const auto busy = [](ProcessDrain p, double cpuPercent) {
        p.rawCPUPercent = cpuPercent;
        return p;
    };
    // Firefox's two processes use 45 % in all, journald 30 %, node 20 %; by power the order is
    // the other way round.
    const std::vector<ProcessDrain> processes{
        busy(row(30, "firefox", "Firefox", 0.1), 5.0),
        busy(row(31, "firefox", "Firefox", 0.1), 40.0),
        busy(row(40, "node", "node", 3.0), 20.0),
        busy(row(10, "/usr/lib/systemd/systemd-journald", "journald", 1.0), 30.0),
    };
    // By power node has 3.0 W, journald 1.0 W and Firefox 0.1 + 0.1 = 0.2 W. Firefox's load is
    // split into 5 % and 40 % so that ranking it by the 5 % process alone would put it last
    // instead of first.
    const struct {
        bool measured;
        ProcessSortOption option;
        std::vector<std::string> order;
    } cases[] = {
        {false, ProcessSortOption::wHigh, {"firefox", kSystem, "node"}},
        {false, ProcessSortOption::wLow, {"node", kSystem, "firefox"}},
        {true, ProcessSortOption::wHigh, {"node", kSystem, "firefox"}},
        {true, ProcessSortOption::wLow, {"firefox", kSystem, "node"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.option)) + (c.measured ? ", measured" : ""));
        DisplayedProcessSelectionRequest request;
        request.snapshot = snapshotOf(processes);
        // The telemetry must hold a value before the next line writes through the arrow.
        request.snapshot.edit().telemetry = SourceTelemetry{};
        request.snapshot.edit().telemetry->powermetricsCommandOK = c.measured;
        request.sortOption = c.option;
        const auto items = buildDisplayedProcessSelection(request).items;
        EXPECT_EQ(namesOf(items), c.order);
        // The popover has no sort option and lists the highest first, so only this option can be
        // compared with it.
        if (c.option == ProcessSortOption::wHigh) {
            std::vector<std::string> popover;
            for (const auto& shown :
                 buildPopoverTopProcesses({}, *request.snapshot, {}, {}, {}, nullptr, {})) {
                popover.push_back(shown.process.name);
            }
            EXPECT_EQ(popover, c.order);
        }
    }
}

TEST(DisplayedProcessSelection, SortsAreStableAndNaNEnergyGoesLast) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto request = DisplayedProcessSelectionRequest{};
    // Grouping orders these b, a, C, d: by falling power, then C before d by name at 1.0 W each.
    // The ties below are judged against this order.
    request.snapshot = snapshotOf({row(11, "b", "b", 3.0), row(12, "a", "a", 2.0),
                                   row(13, "C", "C", 1.0), row(14, "d", "d", 1.0)});
    // NaN compares false with every number, so a plain less-than would not give the sort a
    // consistent order. Row b must end up last in both directions, not first when the order is
    // reversed. The tie of a and C at 1.0 Wh checks stability.
    request.groupedWhByIdentity = {{"a", 1.0}, {"b", nan}, {"C", 1.0}, {"d", 2.0}};
    const struct {
        ProcessSortOption option;
        std::vector<std::string> order;
    } cases[] = {
        {ProcessSortOption::whHigh, {"d", "a", "C", "b"}},
        {ProcessSortOption::whLow, {"a", "C", "d", "b"}},
        // Equal drains keep the grouped order (by group name for equal power).
        {ProcessSortOption::wLow, {"C", "d", "a", "b"}},
        {ProcessSortOption::name, {"a", "b", "C", "d"}},
    };
    for (const auto& c : cases) {
        request.sortOption = c.option;
        EXPECT_EQ(namesOf(buildDisplayedProcessSelection(request).items), c.order)
            << rawValue(c.option);
    }

    // Names equal but for letter case keep their order under the name sort.
    request.snapshot = snapshotOf({row(11, "Mail", "Mail", 2.0), row(12, "mail", "mail", 1.0)});
    request.groupedWhByIdentity.clear();
    request.sortOption = ProcessSortOption::name;
    // Mail draws 2.0 W against 1.0 W, so it is first before the name sort, which treats the two
    // names as equal and leaves them so.
    EXPECT_EQ(namesOf(buildDisplayedProcessSelection(request).items),
              (std::vector<std::string>{"Mail", "mail"}));
}

TEST(DisplayedProcessSelection, NameSortUsesTheShownName) {
    // Absolute paths would sort /memfd, /root, /tmp, /usr; the shown names sort otherwise.
    const struct {
        const char* path;
        const char* shown;
    } rows[] = {
        {"/usr/bin/zeta", "Alpha"},
        {"/memfd:beta (deleted)", "delta"},
        {"/root/gamma", "Gamma"},
        {"/tmp/delta", "beta"},
    };
    auto request = DisplayedProcessSelectionRequest{};
    std::vector<ProcessDrain> processes;
    std::int64_t pid = 100;
    for (const auto& r : rows) {
        // Equal power and distinct pids leave the name as the only thing that can decide the
        // order. The path goes in as the process name and the shown text as the canonical name.
        processes.push_back(row(pid++, r.path, r.shown, 1.0));
    }
    request.snapshot = snapshotOf(processes);
    request.sortOption = ProcessSortOption::name;
    std::vector<std::string> shown;
    for (const auto& item : buildDisplayedProcessSelection(request).items) {
        // namesOf would give the paths here, so the shown name is read instead. A byte-wise sort
        // would fail too, by putting "Gamma" before "beta".
        shown.push_back(processDisplayName(item));
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"Alpha", "beta", "delta", "Gamma"}));
}

TEST(DisplayedProcessSelection, Filters) {
    const Machine m;
    const auto kFirefoxID = m.firefox.id();
    // Each case sets at most one filter, so a failure points to that filter. The folded row is
    // judged as a whole: with a minimum of 1.0 W it passes at 1.1 W, though neither journald at
    // 0.5 W nor PipeWire at 0.6 W would pass alone.
    const struct {
        const char* what;
        std::string search;
        ProcessSourceFilter filter = ProcessSourceFilter::all;
        double minDrainW = 0;
        std::set<std::string> dismissed;
        std::vector<std::string> expected;
    } cases[] = {
        {"nothing", "", ProcessSourceFilter::all, 0, {}, {"firefox", kSystem, "node"}},
        {"display name, any case", "FIRE", ProcessSourceFilter::all, 0, {}, {"firefox"}},
        {"bundle identifier", "NODEJS", ProcessSourceFilter::all, 0, {}, {"node"}},
        {"the folded row by its identifier", "APPLE", ProcessSourceFilter::all, 0, {}, {kSystem}},
        {"the folded row by its name", "system proc", ProcessSourceFilter::all, 0, {}, {kSystem}},
        {"pid, exactly", "30", ProcessSourceFilter::all, 0, {}, {"firefox"}},
        {"a hyphen finds negative pids", "-", ProcessSourceFilter::all, 0, {}, {kSystem}},
        {"not trimmed", " fire", ProcessSourceFilter::all, 0, {}, {}},
        {"not a pattern", "fire.*", ProcessSourceFilter::all, 0, {}, {}},
        {"powermetrics", "", ProcessSourceFilter::powermetrics, 0, {}, {"firefox"}},
        {"fused", "", ProcessSourceFilter::fused, 0, {}, {"node"}},
        {"modelled: the folded row by its merged flags",
         "",
         ProcessSourceFilter::model,
         0,
         {},
         {kSystem}},
        {"a drain equal to the minimum passes",
         "",
         ProcessSourceFilter::all,
         1.0,
         {},
         {"firefox", kSystem, "node"}},
        {"minimum above", "", ProcessSourceFilter::all, 1.05, {}, {"firefox", kSystem}},
        {"dismissed row", "", ProcessSourceFilter::all, 0, {kFirefoxID}, {kSystem, "node"}},
        {"dismissed folded row", "", ProcessSourceFilter::all, 0, {kSystemID}, {"firefox", "node"}},
    };
    for (const auto& c : cases) {
        auto request = m.request();
        // Fixes the order the expected lists are written in: Firefox, the system row, node.
        request.sortOption = ProcessSortOption::wHigh;
        request.processSearch = c.search;
        request.sourceFilter = c.filter;
        request.minDrainW = c.minDrainW;
        request.dismissedProcessRowIDs = c.dismissed;
        const auto selection = buildDisplayedProcessSelection(request);
        EXPECT_EQ(namesOf(selection.items), c.expected) << c.what;
        // Filters change the rows only, never the maps.
        EXPECT_EQ(selection.metadataByID.size(), 3u) << c.what;
        EXPECT_EQ(selection.totalWhByID.size(), 3u) << c.what;
    }
}

TEST(DisplayedProcessSelection, SearchFoldsCaseFully) {
    auto request = DisplayedProcessSelectionRequest{};
    request.snapshot = snapshotOf({row(5, "Straße", "Straße", 1.0), row(6, "other", "other", 1.0)});
    // Full case folding turns "ß" into "ss", so the search matches. Lowercasing character by
    // character would leave "ß" as it is and find nothing.
    request.processSearch = "STRASSE";
    EXPECT_EQ(namesOf(buildDisplayedProcessSelection(request).items),
              (std::vector<std::string>{"Straße"}));
}

TEST(DisplayedProcessSelection, ADrainThatIsNotANumberFails) {
    auto request = DisplayedProcessSelectionRequest{};
    request.snapshot =
        snapshotOf({row(5, "broken", "broken", std::numeric_limits<double>::quiet_NaN()),
                    row(6, "fine", "fine", 0.0)});
    // NaN is not at or above any minimum, so the row drops out even with no minimum set, while 0.0
    // W passes. A check written as "drop if below" would let NaN through.
    EXPECT_EQ(namesOf(buildDisplayedProcessSelection(request).items),
              (std::vector<std::string>{"fine"}));
}

TEST(DisplayedProcessSelection, RecentSnapshotsNameTheProcesses) {
    // The live row carries no names; an earlier snapshot knew the process.
    auto live = snapshotOf({row(7, "x", "", 1.0)});
    // The row helper always sets a canonical name, here an empty one, so it has to be reset to be
    // truly absent.
    live.processes[0].canonicalName.reset();
    // The same pid and process name as the live row let the two be matched.
    auto earlier = snapshotOf({row(7, "x", "Renamed", 1.0)});
    earlier.processes[0].displayName = "Renamed";

    DisplayedProcessSelectionRequest request;
    request.snapshot = live;
    request.presentationSnapshots =
        std::make_shared<const std::vector<DrainSnapshot>>(std::vector<DrainSnapshot>{earlier});
    const auto named = buildDisplayedProcessSelection(request);
    ASSERT_EQ(named.items.size(), 1u);
    EXPECT_EQ(named.items[0].canonicalName, "Renamed");

    // Without recent snapshots the live snapshot alone names them.
    request.presentationSnapshots.reset();
    const auto alone = buildDisplayedProcessSelection(request);
    ASSERT_EQ(alone.items.size(), 1u);
    EXPECT_EQ(alone.items[0].canonicalName, "x");
}

TEST(DisplayedProcessSelection, AQuitOnAGroupedRowNamesTheProcessItIsDrawnFrom) {
    DisplayedProcessSelectionRequest request;
    request.snapshot = snapshotOf({row(30, "firefox", "Firefox", 2.0),
                                   row(31, "firefox", "Firefox", 0.5), row(40, "node", "node", 1.0),
                                   row(10, "/usr/lib/systemd/systemd-journald", "journald", 0.5)});
    const auto selection = buildDisplayedProcessSelection(request);
    ASSERT_EQ(selection.items.size(), 3u);
    const auto& grouped = selection.items[0];
    // A grouped row has a synthetic negative pid, which must never be taken for a process to quit.
    ASSERT_LT(grouped.pid, 0);
    const auto& shown = selection.subprocessesByID.at(grouped.id());
    // Only one of the two processes is listed beneath the row, because the other is drawn as the
    // row itself. Quitting the listed ones alone would leave that other process running, so the
    // call below has to add it back.
    ASSERT_EQ(shown.size(), 1u);

    std::set<std::int64_t> pids;
    for (const auto& target : terminationSubprocesses(selection, grouped, shown)) {
        pids.insert(target.pid);
    }
    EXPECT_EQ(pids, (std::set<std::int64_t>{30, 31}));

    // A row of one process is its own target, and the folded row has no single source.
    EXPECT_TRUE(terminationSubprocesses(selection, selection.items[1], {}).empty());
    EXPECT_FALSE(selection.representativeByID.contains(kSystemID));
    // With no representative to add, the target is just the one member passed in, journald.
    EXPECT_EQ(terminationSubprocesses(selection, selection.items[2],
                                      selection.subprocessesByID.at(kSystemID))
                  .size(),
              1u);
}

TEST(DisplayedProcessSelection, EmptySnapshotGivesAnEmptyTable) {
    EXPECT_EQ(buildDisplayedProcessSelection({}), DisplayedProcessSelection{});
}

TEST(DisplayedProcessSelection, HistoricalEnergyByRowIdentity) {
    EXPECT_TRUE(historicalWhByIdentity(nullptr).empty());
    const auto keyed = [](std::string name, std::string key) {
        // The name is copied, not moved, because the same call also reads it to build the path.
        // All rows share pid 1, so only the group key can tell them apart.
        ProcessDrain p = row(1, "/usr/bin/" + name, name, 1);
        p.processGroupKey = std::move(key);
        return p;
    };
    const auto shellA = keyed("bash", "program:1000:session-1:/usr/bin/bash");
    const auto shellB = keyed("bash", "program:1000:session-2:/usr/bin/bash");
    DetailsPipelineOutput output;
    // Groups of older history have no key and are known by name; keyed groups by name and key.
    output.processGroups = {
        ProcessGroup("Mail", 1, 1.5, {}, {}), ProcessGroup("mail", 1, 2.0, {}, {}),
        ProcessGroup("Mail", 1, 0.25, {}, {}), ProcessGroup("bash", 1, 0.5, shellA, {shellA}),
        ProcessGroup("bash", 1, 0.125, shellB, {shellB})};
    const auto wh = historicalWhByIdentity(&output);
    // Five groups give four entries: the two "Mail" groups add up to 1.5 + 0.25 = 1.75 Wh, while
    // "mail" stays separate because identities respect letter case.
    EXPECT_EQ(wh.size(), 4u);
    EXPECT_DOUBLE_EQ(wh.at("Mail"), 1.75);
    EXPECT_DOUBLE_EQ(wh.at("mail"), 2.0);
    EXPECT_DOUBLE_EQ(wh.at("bash\nprogram:1000:session-1:/usr/bin/bash"), 0.5);
    EXPECT_DOUBLE_EQ(wh.at("bash\nprogram:1000:session-2:/usr/bin/bash"), 0.125);
}

TEST(DisplayedProcessSelection, PanelScaleAndActiveFilters) {
    EXPECT_EQ(processPanelMaxW({}), 0.0);
    // The scale is the sum of the rows' drains, 1.5 + 2.0 W, not the largest one.
    EXPECT_DOUBLE_EQ(processPanelMaxW({row(1, "a", "a", 1.5), row(2, "b", "b", 2.0)}), 3.5);

    // A minimum counts as active only above 0.0001 W, so that value itself is still inactive. A
    // search of blanks is active because searches are not trimmed and it can hide rows.
    const struct {
        double minDrainW;
        ProcessSourceFilter filter;
        std::string search;
        bool active;
    } cases[] = {
        {0, ProcessSourceFilter::all, "", false},
        {0.0001, ProcessSourceFilter::all, "", false},
        {0.00011, ProcessSourceFilter::all, "", true},
        {0, ProcessSourceFilter::model, "", true},
        {0, ProcessSourceFilter::all, "   ", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hasActiveProcessFilters(c.minDrainW, c.filter, c.search), c.active)
            << c.minDrainW << " '" << c.search << "'";
    }
}

} // namespace
} // namespace voltaro
