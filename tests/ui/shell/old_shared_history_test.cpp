// The history an earlier version kept in the folder every user shared (/var/tmp/Voltaro) is not
// read: anyone could write that file, so none of its rows can be trusted. The program is started
// as a user starts it, in a mount namespace of its own where a test folder stands in for /var/tmp.

#include "store/sqlite_snapshot_store.h"
#include "store/store_test_support.h"
#include "support/sqlite_damage.h"
#include "ui/support/ui_test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <sqlite3.h>
#include <sys/stat.h>

namespace voltaro {
namespace {

constexpr double kPlantedWatts = 777.25;
constexpr const char* kPlantedProcess = "planted-by-another-user";

QString buildDir() {
    const QByteArray dir = qgetenv("VOLTARO_TEST_BINARY_DIR");
    return dir.isEmpty() ? QDir::currentPath() : QString::fromLocal8Bit(dir);
}

// Every file of a folder with its mode and bytes.
std::map<std::string, std::pair<unsigned, std::string>> folderState(const std::string& folder) {
    std::map<std::string, std::pair<unsigned, std::string>> state;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        QFile file(QString::fromStdString(entry.path().string()));
        std::string bytes;
        if (file.open(QIODevice::ReadOnly)) {
            bytes = file.readAll().toStdString();
        }
        state[entry.path().filename().string()] = {testing::modeOf(entry.path().string()), bytes};
    }
    return state;
}

TEST(OldSharedHistory, IsLeftAsItIsAndNoneOfItsRowsReachTheUsersHistory) {
    if (QStandardPaths::findExecutable("unshare").isEmpty()) {
        GTEST_SKIP() << "unshare is not installed";
    }
    const QString binary = buildDir() + "/bin/Voltaro";
    if (!QFile::exists(binary)) {
        GTEST_SKIP() << "the application is not built: " << binary.toStdString();
    }
    const QString script = QStringLiteral("mount --bind \"$0\" /var/tmp && exec \"$@\"");
    const QStringList isolated = {"--user", "--map-root-user", "--mount", "sh", "-c", script};
    if (QProcess::execute("unshare", isolated + QStringList{QDir::tempPath(), "true"}) != 0) {
        GTEST_SKIP() << "this machine gives no process a /var/tmp of its own";
    }

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string root = dir.path().toStdString();
    // The shared folder as an earlier version left it: open to every user, the history in it
    // writable by anyone and holding rows someone else wrote, recent enough for every period.
    const std::string varTmp = root + "/var-tmp";
    const std::string oldFolder = varTmp + "/Voltaro";
    const std::string oldFile = oldFolder + "/battery_history.sqlite";
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(oldFolder)));
    ASSERT_EQ(::chmod(varTmp.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(oldFolder.c_str(), 0777), 0);
    {
        SQLiteSnapshotStore store(oldFile, SQLiteSnapshotStore::Mode::readWriteCreate,
                                  testing::testOptions());
        const double now = Date::now().unixSeconds();
        std::vector<DrainSnapshot> planted;
        for (int i = 0; i < 30; ++i) {
            planted.push_back(
                testing::snapshotAt(now - 30.0 - 10.0 * i, kPlantedWatts,
                                    {testing::process(4242, kPlantedProcess, 700.0)}));
        }
        store.insertGroup(planted);
    }
    ASSERT_EQ(::chmod(oldFile.c_str(), 0666), 0);
    const auto before = folderState(oldFolder);

    // A laptop that discharges, so the program has snapshots of its own to keep.
    QProcess laptop;
    laptop.start(QStringLiteral(VOLTARO_FIXTURES_DIR "/../../scripts/fixture-laptop"),
                 {dir.path(), QStringLiteral("0.1")});
    ASSERT_TRUE(laptop.waitForStarted(10000));
    const auto stopLaptop = qScopeGuard([&] { uitest::stopProcess(laptop, 5000, 5000); });
    ASSERT_TRUE(laptop.waitForReadyRead(30000));

    // The user's own folders; the history goes to ~/.local/state/Voltaro.
    for (const char* folder : {"home", "config", "data-home", "cache", "run"}) {
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(root + "/" + folder)));
    }
    ASSERT_EQ(::chmod((root + "/run").c_str(), 0700), 0);
    const std::string history = root + "/home/.local/state/Voltaro/battery_history.sqlite";
    const QString user = dir.path();
    auto environment = uitest::programEnvironment(user, user + "/sys");
    environment.insert("QT_QPA_PLATFORM", "offscreen");

    QProcess app;
    app.setProcessEnvironment(environment);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start("unshare", isolated + QStringList{QString::fromStdString(varTmp), binary});
    ASSERT_TRUE(app.waitForStarted(10000));
    const auto end = qScopeGuard([&] { uitest::stopProcess(app, 20000, 10000); });
    // Up and keeping its own history: the snapshots it took itself are written (in groups, within
    // half a minute).
    QElapsedTimer waited;
    waited.start();
    while (testing::countIn(history, "SELECT COUNT(*) FROM snapshots") < 1 &&
           waited.elapsed() < 90000 && app.state() == QProcess::Running) {
        QThread::msleep(250);
    }
    ASSERT_GE(testing::countIn(history, "SELECT COUNT(*) FROM snapshots"), 1)
        << app.readAll().toStdString();
    // A few more seconds: whatever it does after start-up has had its chance.
    QThread::msleep(3000);
    app.terminate();
    ASSERT_TRUE(app.waitForFinished(20000));

    EXPECT_TRUE(folderState(oldFolder) == before) << "the old shared folder was changed";
    EXPECT_EQ(testing::countIn(history,
                               fmt::format("SELECT COUNT(*) FROM snapshots WHERE total_watts = {}",
                                           kPlantedWatts)),
              0);
    EXPECT_EQ(testing::countIn(history, fmt::format("SELECT COUNT(*) FROM process_samples WHERE "
                                                    "process_name = '{}'",
                                                    kPlantedProcess)),
              0);
}

} // namespace
} // namespace voltaro
