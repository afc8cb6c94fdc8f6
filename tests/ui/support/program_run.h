#pragma once

// The built program run offscreen on a fixture machine, with a data folder of its own, for the
// tests that end it (a signal, a kill) and look at what it left behind.

#include "ui/support/ui_test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace voltaro::uitest {

inline QString testBinaryDir() {
    const QByteArray dir = qgetenv("VOLTARO_TEST_BINARY_DIR");
    return dir.isEmpty() ? QDir::currentPath() : QString::fromLocal8Bit(dir);
}

// The program's data folder under a test folder (its own, 0700, as the program demands).
class DataFolder {
public:
    explicit DataFolder(const QString& root) : root_(root.toStdString() + "/data") {
        std::filesystem::create_directories(folder());
        ::chmod(root_.c_str(), 0700);
        ::chmod(folder().c_str(), 0700);
    }
    std::string folder() const { return root_ + "/Voltaro"; }
    std::string history() const { return folder() + "/battery_history.sqlite"; }
    const std::string& root() const { return root_; }

    // The file the program set the damaged history aside as, once it did.
    std::optional<std::string> setAside() const {
        for (const auto& entry : std::filesystem::directory_iterator(folder())) {
            const std::string name = entry.path().filename().string();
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

// bin/Voltaro of this build, run offscreen with the user's folders under a temporary folder.
class ProgramRun {
public:
    ProgramRun() {
        for (const char* folder : {"home", "config", "data-home", "cache", "run"}) {
            QDir().mkpath(dir_.path() + "/" + folder);
        }
        ::chmod((dir_.path() + "/run").toLocal8Bit().constData(), 0700);
    }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;
    ~ProgramRun() { stopProcess(app_, 5000, 5000); }

    static QString binary() { return testBinaryDir() + "/bin/Voltaro"; }
    static bool built() { return QFile::exists(binary()); }
    // Where a test keeps its own files (the data folder among them).
    QString folder() const { return dir_.path(); }
    QProcess& process() { return app_; }
    pid_t pid() const { return static_cast<pid_t>(app_.processId()); }

    // `logLevel`, when given, is the level of the lines the program's log keeps.
    bool start(const std::string& sysRoot, const DataFolder& data, const char* logLevel = nullptr) {
        auto environment = programEnvironment(dir_.path(), QString::fromStdString(sysRoot));
        if (logLevel != nullptr) {
            environment.insert("VTR_LOG_LEVEL", logLevel);
        }
        environment.insert("VOLTARO_DATA_ROOT", QString::fromStdString(data.root()));
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        app_.setProcessEnvironment(environment);
        app_.setProcessChannelMode(QProcess::MergedChannels);
        app_.start(binary(), {});
        return app_.waitForStarted(10000);
    }

    // Waits (at most `timeoutMs`, looking every `everyMs`) for `done` while the program runs.
    bool whileRunning(const std::function<bool()>& done, int timeoutMs, int everyMs = 100) {
        QElapsedTimer waited;
        waited.start();
        while (!done() && waited.elapsed() < timeoutMs && app_.state() == QProcess::Running) {
            QThread::msleep(static_cast<unsigned long>(everyMs));
        }
        return done();
    }

    // SIGTERM; true when the program ended within `ms` (it is killed otherwise).
    bool terminatesWithin(int ms) {
        ::kill(pid(), SIGTERM);
        ::kill(pid(), SIGCONT);
        const bool ended = app_.waitForFinished(ms);
        if (!ended) {
            app_.kill();
            app_.waitForFinished(5000);
        }
        return ended;
    }

    void pause() { ::kill(pid(), SIGSTOP); }
    // SIGKILL, wherever it stands.
    void kill() {
        ::kill(pid(), SIGKILL);
        app_.waitForFinished(10000);
    }

private:
    QTemporaryDir dir_;
    QProcess app_;
};

} // namespace voltaro::uitest
