/*
 * Drives a SQLite snapshot store through insert and insertGroup, then checks the result from two
 * sides: the store's own fetchLatest, and SQL run over a second connection to the same file. The
 * tests fix how a snapshot within half a second of a stored one is replaced or dropped by quality,
 * how names, totals and repeated keys are normalised on the way in, and what remains after a
 * failed write. Most tests share a fixture that opens a new database for each of them. The
 * permission test builds its own folder, because it checks the modes of the folder and its files.
 */
#include "store/sqlite_snapshot_store.h"

#include "store_test_support.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <sys/stat.h>

namespace voltaro {
namespace {

using testing::fullSnapshot;
using testing::modeOf;
using testing::process;
using testing::RawDatabase;
using testing::snapshotAt;
using testing::storedForm;
using testing::TemporaryFolder;
using testing::testOptions;
using Mode = SQLiteSnapshotStore::Mode;

// Member order matters here: path is built from tmp, and store creates the file before raw opens
// it. Destruction runs in reverse, so both connections close before the folder object goes.
class SnapshotInsertTest : public ::testing::Test {
protected:
    SnapshotInsertTest()
        : path(tmp.file("db.sqlite")), store(path, Mode::readWriteCreate, testOptions()),
          raw(path) {}

    // A table name can't be a bound parameter in SQL, so it is joined into the text; callers pass
    // literals.
    std::int64_t count(const std::string& table) {
        return raw.integer("SELECT COUNT(*) FROM " + table);
    }

    TemporaryFolder tmp;
    std::string path;
    SQLiteSnapshotStore store;
    RawDatabase raw;
};

TEST_F(SnapshotInsertTest, RoundTripsEveryStoredField) {
    EXPECT_EQ(store.insert(fullSnapshot(1000)), SnapshotInsertOutcome::inserted);
    const auto stored = store.fetchLatest(1);
    ASSERT_EQ(stored.size(), 1U);
    // The comparison is with storedForm, not with the input, because not every field comes back as
    // it was given.
    EXPECT_EQ(stored.front(), storedForm(fullSnapshot(1000)));
    // Checked apart from storedForm, so that a change in that helper can't hide a change in these
    // two fields.
    EXPECT_EQ(stored.front().components.dramW, 0.0);
    EXPECT_FALSE(stored.front().processes.front().rawCPUPercent);
}

TEST_F(SnapshotInsertTest, ASnapshotWithoutChildrenWritesOnlyItsHeader) {
    EXPECT_EQ(store.insert(snapshotAt(1000, 5)), SnapshotInsertOutcome::inserted);
    EXPECT_EQ(count("snapshots"), 1);
    for (const std::string table :
         {"process_samples", "process_source_flags", "hidden_drains", "battery_status_samples"}) {
        EXPECT_EQ(count(table), 0) << table;
    }
    // Joining with || turns the numbers into text, so this also shows that both totals are real
    // zeros: an integer would read 0, and one NULL would make the whole result NULL.
    EXPECT_EQ(raw.text("SELECT process_total_w || '/' || tracker_total_w FROM snapshots"),
              "0.0/0.0");
    // Without telemetry and power context: all of those columns NULL.
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM snapshots WHERE on_battery_power IS NULL AND "
                          "battery_level_percent IS NULL AND pm_command_ok IS NULL AND "
                          "pm_parsed_process_count IS NULL AND pm_has_package_power IS NULL AND "
                          "pm_has_system_power IS NULL AND used_estimated_total_power IS NULL AND "
                          "screen_model_available IS NULL AND usb_model_available IS NULL AND "
                          "components_confidence IS NULL"),
              1);
}

TEST_F(SnapshotInsertTest, NearDuplicateThresholdIsHalfASecondEitherWay) {
    struct Case {
        double offset;
        SnapshotInsertOutcome outcome;
        std::int64_t rows;
    };
    // Both snapshots in a case have 5 W and no processes, so quality ties and only the time gap
    // decides. The limit itself counts as near: 0.5 replaces, 0.5001 adds a row.
    const std::vector<Case> cases = {
        {0.5, SnapshotInsertOutcome::replacedNearDuplicate, 1},
        {-0.5, SnapshotInsertOutcome::replacedNearDuplicate, 1},
        {0.0, SnapshotInsertOutcome::replacedNearDuplicate, 1},
        {0.5001, SnapshotInsertOutcome::inserted, 2},
        {-0.5001, SnapshotInsertOutcome::inserted, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        // Each case needs an empty table. Without this the last case would start with rows at base
        // and base + 0.5001 and end with three rows instead of two.
        raw.exec("DELETE FROM snapshots");
        const double base = 1700000000.0;
        store.insert(snapshotAt(base, 5));
        EXPECT_EQ(store.insert(snapshotAt(base + c.offset, 5)), c.outcome);
        EXPECT_EQ(count("snapshots"), c.rows);
    }
}

TEST_F(SnapshotInsertTest, EqualQualityReplacesWithANewIdAndNewChildren) {
    store.insert(fullSnapshot(1000));
    const auto oldID = raw.integer("SELECT id FROM snapshots");
    // A quarter of a second later with the same drains: quality is equal, and a tie goes to the
    // newer snapshot.
    DrainSnapshot replacement = fullSnapshot(1000.25);
    replacement.processes[1].name = "gamma";
    EXPECT_EQ(store.insert(replacement), SnapshotInsertOutcome::replacedNearDuplicate);
    EXPECT_EQ(count("snapshots"), 1);
    // The replacement is a new row, not an update in place, so an id read before an insert may no
    // longer exist after it.
    EXPECT_GT(raw.integer("SELECT id FROM snapshots"), oldID);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM process_samples WHERE snapshot_id = " +
                          std::to_string(oldID)),
              0);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM process_samples WHERE process_name = 'gamma'"), 1);
    // These are the totals of a single snapshot; children left over from the old row would double
    // them to 4 and 2.
    EXPECT_EQ(count("hidden_drains"), 2);
    EXPECT_EQ(count("battery_status_samples"), 1);
}

// The first part of quality is 1 when the processes draw enough (0.2 W does, 0.04 W does not), the
// second is their share of the total, capped at 1. So 0.2 W out of 0.05 W is a ratio of 4 but adds
// only 1.
TEST_F(SnapshotInsertTest, QualityDecidesBetweenReplaceAndDrop) {
    // Stored: 10 W total, 5 W of processes: quality 1 + 0.5 = 1.5.
    store.insert(snapshotAt(1000, 10, {process(1, "a", 5)}));
    struct Case {
        DrainSnapshot candidate;
        SnapshotInsertOutcome outcome;
    };
    // The order is part of the test: the first two candidates must be dropped so that the third
    // still meets the stored quality of 1.5.
    const std::vector<Case> cases = {
        // 3 W with 0.04 W of processes: 0 + 0.0133.
        {snapshotAt(1000.1, 3, {process(2, "b", 0.04)}),
         SnapshotInsertOutcome::droppedNearDuplicate},
        // Negative and NaN drains count as nothing: 0 + 0.
        {snapshotAt(1000.1, 10, {process(2, "b", -4), process(3, "c", std::nan(""))}),
         SnapshotInsertOutcome::droppedNearDuplicate},
        // 0.05 W with 0.2 W of processes: 1 + 1 = 2.
        {snapshotAt(1000.2, 0.05, {process(2, "b", 0.2)}),
         SnapshotInsertOutcome::replacedNearDuplicate},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store.insert(c.candidate), c.outcome);
    }
    EXPECT_EQ(count("snapshots"), 1);
    EXPECT_EQ(raw.text("SELECT process_name FROM process_samples"), "b");
}

TEST_F(SnapshotInsertTest, MissingPresentationNamesFailBeforeAnythingIsWritten) {
    struct Case {
        std::string field;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*blank)(ProcessDrain&);
    };
    // Blank covers absent, empty and whitespace-only text. The last case is a no-break space,
    // which lies outside ASCII, so a trim that knows only ASCII whitespace would let it through.
    const std::vector<Case> cases = {
        {"display_name", [](ProcessDrain& p) { p.displayName = " \n\t"; }},
        {"display_name", [](ProcessDrain& p) { p.displayName.reset(); }},
        {"canonical_name", [](ProcessDrain& p) { p.canonicalName = ""; }},
        {"process_group_key", [](ProcessDrain& p) { p.processGroupKey = "\u00a0"; }},
    };
    for (const auto& c : cases) {
        ProcessDrain bad = process(7, "/Applications/Bad App", 1);
        c.blank(bad);
        // The first failing row is reported, after a valid one.
        DrainSnapshot snapshot = snapshotAt(1000, 5, {process(6, "good", 1), bad});
        try {
            store.insert(snapshot);
            // FAIL returns from the test without throwing, so the catch below doesn't see it and
            // the remaining cases are not run.
            FAIL() << "expected an error";
        } catch (const SnapshotStoreError& error) {
            EXPECT_EQ(error.kind(), SnapshotStoreError::Kind::invalidPublishedSnapshot);
            EXPECT_EQ(error.message(),
                      "Missing " + c.field + " for published process row: /Applications/Bad App");
        }
    }
    // One check after the loop is enough, since a header left behind by any case would still be
    // here.
    EXPECT_EQ(count("snapshots"), 0);
}

TEST_F(SnapshotInsertTest, PresentationNamesAreStoredTrimmedOtherTextAsGiven) {
    ProcessDrain p = process(3, "  spaced name ", 1);
    p.bundleID = " org.example ";
    p.displayName = "  Display\n";
    p.canonicalName = "\tCanonical ";
    p.processGroupKey = " key ";
    store.insert(snapshotAt(1000, 5, {p}));
    // The separators make surrounding spaces visible: process name and bundle id keep theirs,
    // while the three presentation names lose spaces, tabs and line breaks.
    EXPECT_EQ(raw.text("SELECT process_name || '|' || bundle_id || '|' || display_name || '|' || "
                       "canonical_name || '|' || process_group_key FROM process_samples"),
              "  spaced name | org.example |Display|Canonical|key");
}

TEST_F(SnapshotInsertTest, TrackerTotalCountsTheMonitorsOwnProcesses) {
    // The three matches differ in how they are recognised: by the start of the bundle id, by a
    // name given as a full path, and by the bare name. Letter case is ignored in each.
    ProcessDrain byPrefix = process(1, "helper", 1.5);
    byPrefix.bundleID = "COM.Voltaro.helper";
    ProcessDrain byName = process(2, "/usr/libexec/JouleStatd", 0.5);
    ProcessDrain byProduct = process(3, "VOLTARO", 0.25);
    ProcessDrain negative = process(4, "voltaro-neg", -3);
    ProcessDrain other = process(5, "firefox", 4);
    other.bundleID = "org.mozilla";
    store.insert(snapshotAt(1000, 10, {byPrefix, byName, byProduct, negative, other}));
    // Tracker: 1.5 + 0.5 + 0.25 = 2.25. All processes: that plus 4 = 6.25. The -3 W row adds
    // nothing to either sum. These values are exact in binary, so comparing text is reliable.
    EXPECT_EQ(raw.text("SELECT process_total_w || '/' || tracker_total_w FROM snapshots"),
              "6.25/2.25");
}

TEST_F(SnapshotInsertTest, RepeatedKeysAreMergedInsteadOfLosingTheSnapshot) {
    ProcessDrain first = process(9, "worker", 1.0);
    first.sourceFlags = {"cpu", "cpu", "proc"};
    first.energyShare = 0.1;
    ProcessDrain repeat = process(9, "worker", 2.0);
    repeat.sourceFlags = {"proc", "gpu"};
    repeat.energyShare = 0.2;
    // A process key is pid plus name, so "other" stays a row of its own although it shares pid 9
    // with the two workers.
    DrainSnapshot snapshot = snapshotAt(1000, 10, {first, process(9, "other", 0.5), repeat});
    // A hidden drain's key is kind plus name: the two containers merge to 0.75 W, and the service
    // also called db stays separate.
    snapshot.hidden = {HiddenDrain{HiddenDrainKind::dockerContainer, "db", 0.5},
                       HiddenDrain{HiddenDrainKind::dockerContainer, "db", 0.25},
                       HiddenDrain{HiddenDrainKind::launchdService, "db", 1.0}};
    EXPECT_EQ(store.insert(snapshot), SnapshotInsertOutcome::inserted);

    const auto stored = store.fetchLatest(1).front();
    ASSERT_EQ(stored.processes.size(), 2U);
    EXPECT_EQ(stored.processes[0].name, "worker");
    EXPECT_DOUBLE_EQ(stored.processes[0].drainW, 3.0);
    // Shares add up like drains. 0.1 + 0.2 is not exactly 0.3 in floating point, hence the
    // tolerant comparison.
    EXPECT_DOUBLE_EQ(stored.processes[0].energyShare, 0.3);
    // Flags are joined without repeats, in order of first appearance across both rows.
    EXPECT_EQ(stored.processes[0].sourceFlags, (std::vector<std::string>{"cpu", "proc", "gpu"}));
    ASSERT_EQ(stored.hidden.size(), 2U);
    // The service was given last but is read back first, so don't rely on input order for hidden
    // drains.
    EXPECT_EQ(stored.hidden[0], (HiddenDrain{HiddenDrainKind::launchdService, "db", 1.0}));
    EXPECT_EQ(stored.hidden[1], (HiddenDrain{HiddenDrainKind::dockerContainer, "db", 0.75}));
    EXPECT_EQ(raw.text("SELECT process_total_w FROM snapshots"), "3.5");
}

TEST_F(SnapshotInsertTest, AFailedReplaceLeavesTheStoredRowUntouched) {
    store.insert(fullSnapshot(1000));
    const auto before = store.fetchLatest(1);
    // Better quality, so it is meant to replace; a NaN drain cannot be stored (NOT NULL).
    DrainSnapshot broken = snapshotAt(1000.1, 1, {process(1, "a", 5), process(2, "b", 0)});
    // SQLite stores a bound NaN as NULL, so the failure comes from the column constraint while
    // rows are being written, not from an earlier check. Only a rollback then keeps the old
    // snapshot whole.
    broken.processes[1].drainW = std::numeric_limits<double>::quiet_NaN();
    try {
        store.insert(broken);
        FAIL() << "expected an error";
    } catch (const SnapshotStoreError& error) {
        EXPECT_EQ(error.kind(), SnapshotStoreError::Kind::sqlite);
        EXPECT_EQ(error.message(), "NOT NULL constraint failed: process_samples.drain_w");
    }
    // Asking for five rows instead of one would also reveal a half-written second snapshot.
    EXPECT_EQ(store.fetchLatest(5), before);
    // The connection is usable afterwards.
    EXPECT_EQ(store.insert(snapshotAt(2000, 5)), SnapshotInsertOutcome::inserted);
}

// A group is stored as the same snapshots inserted one by one would be: each near-duplicate
// decided against the row stored just before it, even within the group; a snapshot that cannot
// be stored is reported and keeps none of the others out.
TEST_F(SnapshotInsertTest, AGroupStoresWhatOneByOneInsertsWouldStore) {
    ProcessDrain unnamed = process(9, "/usr/bin/unnamed", 1);
    unnamed.displayName.reset();
    const std::vector<DrainSnapshot> group{
        snapshotAt(1000, 10, {process(1, "a", 5)}),
        // Better, within 0.5 s: replaces the row just before it.
        snapshotAt(1000.2, 10, {process(2, "b", 9)}),
        snapshotAt(1000, 5, {unnamed}),
        snapshotAt(1005, 10, {process(3, "c", 1)}),
        // Worse, within 0.5 s: dropped.
        snapshotAt(1005.3, 3, {process(4, "d", 0.01)}),
        fullSnapshot(1010),
    };
    // Entry 2 only keeps the lists aligned; that snapshot reports an error, so its outcome is not
    // compared.
    const std::vector<SnapshotInsertOutcome> expected{
        SnapshotInsertOutcome::inserted,
        SnapshotInsertOutcome::replacedNearDuplicate,
        SnapshotInsertOutcome::inserted,
        SnapshotInsertOutcome::inserted,
        SnapshotInsertOutcome::droppedNearDuplicate,
        SnapshotInsertOutcome::inserted,
    };
    const auto results = store.insertGroup(group);
    ASSERT_EQ(results.size(), group.size());
    for (std::size_t i = 0; i < group.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].error.has_value(), i == 2);
        if (i != 2) {
            EXPECT_EQ(results[i].outcome, expected[i]);
        }
    }
    EXPECT_EQ(results[2].error.value_or(""),
              "Missing display_name for published process row: /usr/bin/unnamed");

    const std::string onePath = tmp.file("one-by-one.sqlite");
    SQLiteSnapshotStore oneByOne(onePath, Mode::readWriteCreate, testOptions());
    for (const auto& snapshot : group) {
        // The unnamed process makes one insert throw. Swallowing that lets the loop go on, as the
        // group does after a failed member.
        try {
            oneByOne.insert(snapshot);
        } catch (const SnapshotStoreError&) {
        }
    }
    // Both stores should hold the snapshots at 1000.2, 1005 and 1010.
    EXPECT_EQ(store.fetchLatest(100), oneByOne.fetchLatest(100));
    EXPECT_EQ(store.fetchLatest(100).size(), 3U);
    EXPECT_TRUE(store.insertGroup({}).empty());
}

// Nothing a write does makes the history reachable by others: an earlier version widened the
// folder to 01777 and the files to 0666 after each insert.
TEST(SnapshotInsertPermissionsTest, InsertsNeverWidenTheFolderOrItsFiles) {
    TemporaryFolder tmp;
    const std::string folder = tmp.file("Voltaro");
    const std::string path = folder + "/battery_history.sqlite";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    SQLiteSnapshotStore store(path, Mode::readWriteCreate, testOptions());
    store.insert(snapshotAt(1000, 10, {process(1, "a", 5)}));
    (void)store.insertGroup(std::vector{snapshotAt(1010, 10), snapshotAt(1020, 10)});
    // The folder is compared exactly, so losing one of the owner's bits fails too; the files below
    // are checked only for group and other bits.
    EXPECT_EQ(modeOf(folder), 0700U);
    // The write-ahead log and shared-memory files sit beside the database in WAL mode and may be
    // absent, so only those present are checked.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        if (testing::exists(path + suffix)) {
            EXPECT_EQ(modeOf(path + suffix) & 077, 0U) << suffix;
        }
    }
}

} // namespace
} // namespace voltaro
