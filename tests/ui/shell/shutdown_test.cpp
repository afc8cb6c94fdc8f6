// SIGTERM ends the built program within a few seconds whatever its workers are doing, and what
// the history stored before stays stored: while it salvages a hostile damaged history (a sequence
// at the 64-bit maximum and the snapshot table's last leaves spoilt, which a salvage can work on
// for long), and while a battery attribute is a FIFO, which an ordinary read would wait on for
// ever. The program runs offscreen on a fixture laptop, with a data folder of its own.

#include "store/sqlite_snapshot_store.h"
#include "store/store_test_support.h"
#include "support/sqlite_damage.h"
#include "support/sys_tree_copy.h"
#include "ui/support/ui_test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sqlite3.h>
#include <sys/stat.h>

namespace voltaro {
namespace {

namespace fs = std::filesystem;

constexpr int kRows = 4000;
// Well below the rows on the two spoilt leaves: every one of them reads.
constexpr int kIntactRows = 3000;
constexpr const char* kStoredProcess = "stored-before";

QString buildDir() {
    const QByteArray dir = qgetenv("VOLTARO_TEST_BINARY_DIR");
    return dir.isEmpty() ? QDir::currentPath() : QString::fromLocal8Bit(dir);
}

// The program's data folder under a test folder, with a history of `rows` snapshots, one every
// five seconds up to a minute ago.
class DataFolder {
public:
    explicit DataFolder(const QString& root) : root_(root.toStdString() + "/data") {
        fs::create_directories(folder());
        ::chmod(root_.c_str(), 0700);
        ::chmod(folder().c_str(), 0700);
    }
    std::string folder() const { return root_ + "/Voltaro"; }
    std::string history() const { return folder() + "/battery_history.sqlite"; }
    const std::string& root() const { return root_; }

    void storeRows(int rows) const {
        SQLiteSnapshotStore store(history(), SQLiteSnapshotStore::Mode::readWriteCreate,
                                  testing::testOptions());
        const double now = Date::now().unixSeconds();
        std::vector<DrainSnapshot> snapshots;
        for (int i = 0; i < rows; ++i) {
            ProcessDrain worker;
            worker.pid = 4242;
            worker.name = kStoredProcess;
            worker.displayName = kStoredProcess;
            worker.canonicalName = kStoredProcess;
            worker.processGroupKey = kStoredProcess;
            worker.drainW = 3.0;
            snapshots.push_back(testing::snapshotAt(now - 60.0 - 5.0 * (rows - i), 7.5, {worker}));
        }
        for (const auto& result : store.insertGroup(snapshots)) {
            ASSERT_FALSE(result.error.has_value()) << *result.error;
        }
        ::chmod(history().c_str(), 0600);
    }

    // The file the program set the damaged history aside as, once it did.
    std::optional<std::string> setAside() const {
        for (const auto& entry : fs::directory_iterator(folder())) {
            const std::string name = entry.path().filename().string();
            // Not its log, nor a copy the salvage reads from (a hidden name).
            if (name.starts_with("battery_history.sqlite.damaged-") && !name.ends_with("-wal") &&
                !name.ends_with("-shm")) {
                return entry.path().string();
            }
        }
        return std::nullopt;
    }

    std::string runtimeLog() const {
        QFile log(QString::fromStdString(folder() + "/runtime.log"));
        return log.open(QIODevice::ReadOnly) ? log.readAll().toStdString() : std::string();
    }

private:
    std::string root_;
};

// The sequence at the 64-bit maximum and the snapshot table's last two leaf pages spoilt.
void spoil(const std::string& history) {
    std::vector<std::int64_t> lastLeaves;
    testing::withConnection(history, [&](sqlite3* db) {
        testing::execOn(db, "UPDATE sqlite_sequence SET seq = 9223372036854775807 "
                            "WHERE name = 'snapshots'");
        testing::execOn(db, "PRAGMA wal_checkpoint(TRUNCATE)");
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "SELECT pageno FROM dbstat WHERE name = 'snapshots' AND "
                                     "pagetype = 'leaf' ORDER BY path DESC LIMIT 2",
                                     -1, &stmt, nullptr),
                  SQLITE_OK);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            lastLeaves.push_back(sqlite3_column_int64(stmt, 0));
        }
        sqlite3_finalize(stmt);
    });
    ASSERT_EQ(lastLeaves.size(), 2u);
    for (const auto page : lastLeaves) {
        testing::overwritePage(history, page);
    }
}

class ProgramShutdown : public ::testing::Test {
protected:
    void SetUp() override {
        binary_ = buildDir() + "/bin/Voltaro";
        if (!QFile::exists(binary_)) {
            GTEST_SKIP() << "the application is not built: " << binary_.toStdString();
        }
        ASSERT_TRUE(dir_.isValid());
        for (const char* folder : {"home", "config", "data-home", "cache", "run"}) {
            ASSERT_TRUE(QDir().mkpath(dir_.path() + "/" + folder));
        }
        ASSERT_EQ(::chmod((dir_.path() + "/run").toLocal8Bit().constData(), 0700), 0);
    }
    void TearDown() override { uitest::stopProcess(app_, 5000, 5000); }

    void start(const std::string& sysRoot, const DataFolder& data) {
        auto environment = uitest::programEnvironment(dir_.path(), QString::fromStdString(sysRoot));
        environment.insert("VOLTARO_DATA_ROOT", QString::fromStdString(data.root()));
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        app_.setProcessEnvironment(environment);
        app_.setProcessChannelMode(QProcess::MergedChannels);
        app_.start(binary_, {});
        ASSERT_TRUE(app_.waitForStarted(10000));
    }

    // Waits (at most `timeoutMs`) for `done` while the program runs.
    bool whileRunning(const std::function<bool()>& done, int timeoutMs) {
        QElapsedTimer waited;
        waited.start();
        while (!done() && waited.elapsed() < timeoutMs && app_.state() == QProcess::Running) {
            QThread::msleep(100);
        }
        return done();
    }

    // SIGTERM; true when the program ended within 5 s (it is killed otherwise).
    bool terminatesWithinFiveSeconds() {
        ::kill(static_cast<pid_t>(app_.processId()), SIGTERM);
        const bool ended = app_.waitForFinished(5000);
        if (!ended) {
            app_.kill();
            app_.waitForFinished(5000);
        }
        return ended;
    }

    QString binary_;
    QTemporaryDir dir_;
    QProcess app_;
};

TEST_F(ProgramShutdown, EndsWithinFiveSecondsDuringTheSalvageOfAHostileHistory) {
    const DataFolder data(dir_.path());
    data.storeRows(kRows);
    spoil(data.history());
    const std::string intact =
        "SELECT COUNT(*) FROM snapshots WHERE id <= " + std::to_string(kIntactRows);
    ASSERT_EQ(testing::countIn(data.history(), intact), kIntactRows);
    const testing::SysTreeCopy sys("laptop-discharging");

    start(sys.root(), data);
    // The damaged file is set aside as the salvage begins.
    ASSERT_TRUE(whileRunning([&] { return data.setAside().has_value(); }, 60000))
        << app_.readAll().toStdString() << data.runtimeLog();
    EXPECT_TRUE(terminatesWithinFiveSeconds()) << data.runtimeLog();
    // Every row of the intact leaves is still stored in the file set aside.
    EXPECT_EQ(testing::countIn(*data.setAside(), intact), kIntactRows);
}

TEST_F(ProgramShutdown, EndsWithinFiveSecondsWhileABatteryAttributeIsAFifo) {
    const DataFolder data(dir_.path());
    constexpr int kStored = 50;
    data.storeRows(kStored);
    const std::string count = "SELECT COUNT(*) FROM snapshots";
    const testing::SysTreeCopy sys("laptop-discharging");
    const std::string attribute = sys.path("class/power_supply/BAT0/cycle_count");
    fs::remove(attribute);
    ASSERT_EQ(::mkfifo(attribute.c_str(), 0600), 0);

    start(sys.root(), data);
    // Sampling goes on: the program stores snapshots of its own, read beside the FIFO.
    ASSERT_TRUE(
        whileRunning([&] { return testing::countIn(data.history(), count) > kStored; }, 90000))
        << app_.readAll().toStdString() << data.runtimeLog();
    EXPECT_TRUE(terminatesWithinFiveSeconds()) << data.runtimeLog();
    EXPECT_GT(testing::countIn(data.history(), count), kStored);
    EXPECT_EQ(
        testing::countIn(data.history(), std::string("SELECT COUNT(*) FROM process_samples WHERE "
                                                     "process_name = '") +
                                             kStoredProcess + "'"),
        kStored);
}

} // namespace
} // namespace voltaro
