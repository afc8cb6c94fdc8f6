#include "ipc/log_capture.h"
#include "platform/notification_center.h"
#include "ui/shell/app_settings_store.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace voltaro {
namespace {

// A section header that never closes: QSettings reports a format error for the whole file.
constexpr const char* kUnparseableSettings = "[General\nVTR.appleSiliconPollingInterval=3\n";

// A settings file of its own, a notification centre of its own and a count of what was posted.
class SettingsStoreTest : public ::testing::Test {
protected:
    SettingsStoreTest() {
        displayPosts_ = center_.observe(AppSettingsStore::toolbarDisplaySettingsChanged,
                                        [this](const Notification&) { ++displayPosted; });
        intervalPosts_ = center_.observe(AppSettingsStore::appleSiliconPollingIntervalChanged,
                                         [this](const Notification&) { ++intervalPosted; });
    }

    QString path() const { return dir_.filePath(QStringLiteral("settings.conf")); }
    std::unique_ptr<QSettings> file() const {
        return std::make_unique<QSettings>(path(), QSettings::IniFormat);
    }
    void store(const char* key, const QVariant& value) {
        auto settings = file();
        settings->setValue(key, value);
        settings->sync();
    }
    std::unique_ptr<AppSettingsStore> open() {
        return std::make_unique<AppSettingsStore>(file(), center_);
    }
    QVariant stored(const char* key) const { return file()->value(key); }

    int displayPosted = 0;
    int intervalPosted = 0;

private:
    QTemporaryDir dir_;

protected:
    NotificationCenter center_;

private:
    ScopedConnection displayPosts_;
    ScopedConnection intervalPosts_;
};

TEST_F(SettingsStoreTest, FirstLaunchHasEverythingOnAndOneSecondAndWritesNothing) {
    auto settingsStore = open();
    EXPECT_EQ(settingsStore->toolbarDisplay(), (ToolbarDisplaySettings{true, true, true}));
    EXPECT_EQ(settingsStore->appleSiliconPollingInterval(), 1.0);
    settingsStore.reset();
    EXPECT_TRUE(file()->allKeys().isEmpty());
    EXPECT_EQ(displayPosted + intervalPosted, 0);
}

// The settings folder cannot be written (read-only, full disk, or, as here where the tests may
// run as root, a file in the folder's place): the change is reported, not announced, and the
// previous value stays.
TEST_F(SettingsStoreTest, AChangeThatIsNotSavedIsReportedAndThePreviousValueKept) {
    QTemporaryDir dir;
    QFile blocker(dir.filePath(QStringLiteral("Voltaro")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString unwritable = dir.filePath(QStringLiteral("Voltaro/Voltaro.conf"));
    AppSettingsStore settingsStore(std::make_unique<QSettings>(unwritable, QSettings::IniFormat),
                                   center_);
    QStringList reported;
    int published = 0;
    QObject::connect(&settingsStore, &AppSettingsStore::saveFailed,
                     [&](const QString& message) { reported << message; });
    QObject::connect(&settingsStore, &AppSettingsStore::toolbarDisplayChanged,
                     [&] { ++published; });
    QObject::connect(&settingsStore, &AppSettingsStore::appleSiliconPollingIntervalDidChange,
                     [&] { ++published; });

    settingsStore.updateAppleSiliconPollingInterval(5.0);
    settingsStore.updateToolbarDisplay({false, true, true});
    EXPECT_EQ(settingsStore.appleSiliconPollingInterval(), 1.0);
    EXPECT_EQ(settingsStore.toolbarDisplay(), (ToolbarDisplaySettings{true, true, true}));
    EXPECT_EQ(published + displayPosted + intervalPosted, 0);
    ASSERT_EQ(reported.size(), 2);
    EXPECT_TRUE(reported[0].contains(unwritable)) << reported[0].toStdString();
    EXPECT_EQ(settingsStore.lastSaveError(), reported[1]);

    // Once the folder can be written again, the next change is saved and the report cleared.
    ASSERT_TRUE(QFile::remove(dir.filePath(QStringLiteral("Voltaro"))));
    settingsStore.updateAppleSiliconPollingInterval(5.0);
    EXPECT_EQ(settingsStore.appleSiliconPollingInterval(), 5.0);
    EXPECT_TRUE(settingsStore.lastSaveError().isEmpty());
    EXPECT_EQ(intervalPosted, 1);
    QSettings reread(unwritable, QSettings::IniFormat);
    EXPECT_EQ(reread.value(AppSettingsStore::pollingIntervalKey).toDouble(), 5.0);
    // The refused display change was not written along with it.
    EXPECT_FALSE(reread.contains(AppSettingsStore::toolbarDisplayKey));
}

// A file QSettings cannot parse (a hand edit gone wrong) is never written again by QSettings:
// it is set aside and a new one begun, rather than every change reported as unwritable.
TEST_F(SettingsStoreTest, AnUnreadableFileIsStartedAfreshNotReportedUnwritable) {
    testing::LogCapture log;
    {
        QFile broken(path());
        ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
        broken.write(kUnparseableSettings);
    }
    // (No other settings object may read it first: Qt shares one parse of a file between them.)
    auto settingsStore = open();
    QStringList reported;
    QObject::connect(settingsStore.get(), &AppSettingsStore::saveFailed,
                     [&](const QString& message) { reported << message; });
    settingsStore->updateAppleSiliconPollingInterval(5.0);
    EXPECT_TRUE(reported.isEmpty()) << reported.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(settingsStore->lastSaveError().isEmpty());
    EXPECT_EQ(settingsStore->appleSiliconPollingInterval(), 5.0);
    EXPECT_EQ(file()->status(), QSettings::NoError);
    EXPECT_EQ(stored(AppSettingsStore::pollingIntervalKey).toDouble(), 5.0);
    EXPECT_TRUE(QFile::exists(path() + QStringLiteral(".unreadable")));
    EXPECT_EQ(
        log.matching("[WARN] [Settings] " + path().toStdString() + " could not be read").size(),
        1u);
}

// Reading a FIFO waits for a writer that never comes, and a huge file stalls start-up: neither
// is read. Each is set aside, the defaults are used, and a change is saved to a new file.
TEST_F(SettingsStoreTest, AFifoOrAHugeFileIsSetAsideUnreadAndTheDefaultsUsed) {
    struct Case {
        const char* name;
        std::function<bool(const std::string&)> make;
        std::string why;
    } cases[] = {
        {"FIFO", [](const std::string& file) { return ::mkfifo(file.c_str(), 0600) == 0; },
         "is not a regular file"},
        {"2 GiB sparse file",
         [](const std::string& file) {
             const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
             const bool grown = fd >= 0 && ::ftruncate(fd, off_t{2} << 30) == 0;
             ::close(fd);
             return grown;
         },
         "holds 2147483648 bytes"},
    };
    const std::string file = path().toStdString();
    const QString aside = path() + QStringLiteral(".unreadable");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture log;
        ASSERT_TRUE(c.make(file));
        QElapsedTimer took;
        took.start();
        AppSettingsStore settingsStore(AppSettingsStore::openFile(path()), center_);
        EXPECT_LT(took.elapsed(), 1000);
        EXPECT_EQ(settingsStore.toolbarDisplay(), ToolbarDisplaySettings::defaultSettings());
        EXPECT_EQ(settingsStore.appleSiliconPollingInterval(), 1.0);
        EXPECT_EQ(log.matching("[WARN] [Settings] " + file + " " + c.why).size(), 1u);
        EXPECT_TRUE(QFile::exists(aside));

        settingsStore.updateAppleSiliconPollingInterval(5.0);
        EXPECT_TRUE(settingsStore.lastSaveError().isEmpty());
        EXPECT_EQ(stored(AppSettingsStore::pollingIntervalKey).toDouble(), 5.0);
        QFile::remove(path());
        QFile::remove(aside);
    }
}

// A file swapped for a FIFO while the program runs is not read by the next save either.
TEST_F(SettingsStoreTest, AFileReplacedByAFifoIsNotReadWhenSaving) {
    testing::LogCapture log;
    store(AppSettingsStore::pollingIntervalKey, 3.0);
    AppSettingsStore settingsStore(AppSettingsStore::openFile(path()), center_);
    ASSERT_EQ(settingsStore.appleSiliconPollingInterval(), 3.0);
    ASSERT_TRUE(QFile::remove(path()));
    ASSERT_EQ(::mkfifo(path().toStdString().c_str(), 0600), 0);
    settingsStore.updateAppleSiliconPollingInterval(7.0);
    EXPECT_EQ(settingsStore.appleSiliconPollingInterval(), 7.0);
    EXPECT_EQ(stored(AppSettingsStore::pollingIntervalKey).toDouble(), 7.0);
    EXPECT_EQ(
        log.matching("[WARN] [Settings] " + path().toStdString() + " is not a regular file").size(),
        1u);
}

TEST_F(SettingsStoreTest, StoredIntervalsAreHeldToOneToSixty) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        QVariant stored;
        double expected;
    } cases[] = {
        {0.5, 1},
        {0.0, 1},
        {-3.0, 1},
        {120.0, 60},
        {2.5, 2.5},
        {60.0, 60},
        {nan, 1},
        {inf, 60},
        {-inf, 1},
        {QStringLiteral("abc"), 1},
        {QStringLiteral("7"), 7},
        {QVariant(), 1},
    };
    for (const auto& c : cases) {
        store(AppSettingsStore::pollingIntervalKey, c.stored);
        EXPECT_EQ(open()->appleSiliconPollingInterval(), c.expected)
            << c.stored.toString().toStdString();
    }
    // Reading never writes the held value back.
    store(AppSettingsStore::pollingIntervalKey, 120.0);
    open();
    EXPECT_EQ(stored(AppSettingsStore::pollingIntervalKey).toDouble(), 120.0);
}

TEST_F(SettingsStoreTest, DisplaySettingsDecodeWholeOrNotAtAll) {
    const struct {
        QVariant stored;
        ToolbarDisplaySettings expected;
    } cases[] = {
        {QByteArray(R"({"showPercentage":false,"showColors":true,"showWatts":false})"),
         {false, true, false}},
        // A missing or mistyped member gives the default, not a partial merge.
        {QByteArray(R"({"showPercentage":false,"showColors":false})"), {true, true, true}},
        {QByteArray(R"({"showPercentage":false,"showColors":false,"showWatts":"no"})"),
         {true, true, true}},
        {QByteArray(R"({"showPercentage":0,"showColors":false,"showWatts":false})"),
         {true, true, true}},
        {QByteArray("not json"), {true, true, true}},
        {QByteArray("[]"), {true, true, true}},
        // Text rather than data.
        {QStringLiteral(R"({"showPercentage":false,"showColors":false,"showWatts":false})"),
         {true, true, true}},
    };
    for (const auto& c : cases) {
        store(AppSettingsStore::toolbarDisplayKey, c.stored);
        EXPECT_EQ(open()->toolbarDisplay(), c.expected) << c.stored.toString().toStdString();
    }
}

TEST_F(SettingsStoreTest, IntervalUpdatesStoreAndPostOnlyChanges) {
    auto settingsStore = open();
    int published = 0;
    QObject::connect(settingsStore.get(), &AppSettingsStore::appleSiliconPollingIntervalDidChange,
                     [&] { ++published; });

    settingsStore->updateAppleSiliconPollingInterval(0.2); // held to 1, the current value
    EXPECT_EQ(published, 0);
    EXPECT_EQ(intervalPosted, 0);
    EXPECT_FALSE(stored(AppSettingsStore::pollingIntervalKey).isValid());

    settingsStore->updateAppleSiliconPollingInterval(5);
    EXPECT_EQ(settingsStore->appleSiliconPollingInterval(), 5.0);
    EXPECT_EQ(published, 1);
    EXPECT_EQ(intervalPosted, 1);
    EXPECT_EQ(stored(AppSettingsStore::pollingIntervalKey).toDouble(), 5.0);

    settingsStore->updateAppleSiliconPollingInterval(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(settingsStore->appleSiliconPollingInterval(), 1.0);
    settingsStore->updateAppleSiliconPollingInterval(600);
    EXPECT_EQ(settingsStore->appleSiliconPollingInterval(), 60.0);
    settingsStore->updateAppleSiliconPollingInterval(60);
    EXPECT_EQ(intervalPosted, 3);
    EXPECT_EQ(open()->appleSiliconPollingInterval(), 60.0);
}

TEST_F(SettingsStoreTest, DisplayUpdatesStoreJsonAndPostOnlyChanges) {
    auto settingsStore = open();
    int published = 0;
    QObject::connect(settingsStore.get(), &AppSettingsStore::toolbarDisplayChanged,
                     [&] { ++published; });

    settingsStore->updateToolbarDisplay({true, true, true});
    EXPECT_EQ(published, 0);
    EXPECT_EQ(displayPosted, 0);
    EXPECT_FALSE(stored(AppSettingsStore::toolbarDisplayKey).isValid());

    // Observers see the new value already set, and the file holds it when the post arrives.
    QObject::connect(settingsStore.get(), &AppSettingsStore::toolbarDisplayChanged,
                     [&](const ToolbarDisplaySettings& value) {
                         EXPECT_EQ(settingsStore->toolbarDisplay(), value);
                     });
    bool seenInFile = false;
    const auto reader =
        center_.observe(AppSettingsStore::toolbarDisplaySettingsChanged, [&](const Notification&) {
            seenInFile = stored(AppSettingsStore::toolbarDisplayKey)
                             .toByteArray()
                             .contains("\"showWatts\":false");
        });
    settingsStore->updateToolbarDisplay({true, true, false});
    EXPECT_EQ(published, 1);
    EXPECT_EQ(displayPosted, 1);
    EXPECT_EQ(stored(AppSettingsStore::toolbarDisplayKey).typeId(), QMetaType::QByteArray);
    EXPECT_TRUE(seenInFile);
    EXPECT_EQ(open()->toolbarDisplay(), (ToolbarDisplaySettings{true, true, false}));
}

} // namespace
} // namespace voltaro
