// The built program on a real X desktop: Xvfb with trayer as the tray host, a fixture laptop (a
// battery that discharges and power counters) instead of this machine's, and no helper. It starts
// bin/Voltaro from a bundle layout, clicks its tray icon, opens the details window from the
// popover, checks the history database and quits the program with SIGTERM. Screenshots go to
// <build>/ui-screenshots/desktop-*.png.
//
// The program starts over a week of stored history. It prints what the program costs at idle:
// its processor use beside `top -b -d 1` and beside a bare reader of every /proc/PID/stat once a
// second (proc_floor_reader), all three in the same seconds and by the run time the scheduler
// counts for each of their threads, and its resident memory, once before any window was opened
// and again once the program is quiet after the details window (on 7 days) was opened and closed.
// These figures are printed, not asserted: they depend on the machine and its load. Start-up's
// processor time over the week is weighed against the same program's over an empty history,
// started first on the same desktop, and printed again for a later start over the same week.
//
// VOLTARO_E2E_APP names another Voltaro binary (a release build, for the figures; a
// proc_floor_reader beside it is preferred to this build's), VOLTARO_E2E_IDLE_SECONDS how long
// each idle period is measured (default 5) and VOLTARO_E2E_HISTORY_DAYS how many days of history
// are stored before the start (default 7). VOLTARO_E2E_DETAILS_OPEN_SECONDS, when set, also
// measures that long while the details window shows 7 days (its cost against the idle before).
//
// A program does not stay young: after those figures the machine ages it with a day's worth of
// process starts (VOLTARO_E2E_AGING_STARTS, by default 20,000 for another binary and none for
// this build's sanitised one): a stream of short programs, some busy long enough to be sampled,
// and three bursts of 2,000 busy processes at once, each its own group. Then idle is measured
// over the first seconds after the last burst (while the program still lets the burst's rows go),
// the private memory read 60 s after it, and idle measured again from then on, beside the same
// programs as the young seconds; young and aged are printed side by side, each with the machine's
// process count and load. Last, a program started fresh over the same week is measured beside the
// aged one, in the same seconds.

#include "store/snapshot_sql.h"
#include "store/sqlite_snapshot_store.h"
#include "ui/components/app_typeface.h"
#include "ui/support/ui_test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QToolTip>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sched.h>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>
#include <xcb/xcb.h>

namespace voltaro {
namespace {

QString buildDir() {
    const QByteArray dir = qgetenv("VOLTARO_TEST_BINARY_DIR");
    return dir.isEmpty() ? QDir::currentPath() : QString::fromLocal8Bit(dir);
}

bool haveTool(const char* name) {
    return !QStandardPaths::findExecutable(QString::fromLatin1(name)).isEmpty();
}

// Runs a tool to its end (at most 20 s) and returns its standard output.
QString run(const QString& program, const QStringList& arguments, const QString& display) {
    QProcess process;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", display);
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

struct Window {
    QString id;
    QRect geometry;
};

// Waits on a condition, running the event loop meanwhile; never a fixed sleep alone.
bool eventually(const std::function<bool()>& done, int timeoutMs) {
    return uitest::waitFor(done, timeoutMs);
}

void writeFile(const QString& path, const QByteArray& content) {
    // Whole files, replaced by rename: the program never reads half a value.
    QFile file(path + ".tmp");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
    file.close();
    ASSERT_TRUE(QFile::rename(path + ".tmp", path) ||
                (QFile::remove(path) && QFile::rename(path + ".tmp", path)));
}

// The laptop the README plays with, scripts/fixture-laptop, under <root>/sys: a battery that
// discharges at a steady 9.87 W on battery power, and RAPL counters in class/powercap that count
// 5 W of it (package-0: 4.4 W in the cores, 0.6 W in the graphics; no DRAM zone, as on many
// laptops), so processes get their share of the counted power and the rest of the machine is the
// remainder.
// The script moves them every 20 ms or so (a forced cycle can follow the last one within a tenth
// of a second, and a counter that moved in a coarser step would read as a burst) until it is
// stopped, also while the test waits on a tool.
class FixtureLaptop {
public:
    static constexpr double kDischargeW = 9.87;
    static constexpr double kCountedW = 5.0;

    explicit FixtureLaptop(const QString& root) : acpi_(root + "/sys/firmware/acpi") {
        script_.setProcessChannelMode(QProcess::SeparateChannels);
        script_.start(QStringLiteral(VOLTARO_FIXTURES_DIR "/../../scripts/fixture-laptop"),
                      {root, QStringLiteral("0.02")});
        // Its first line, once the files are laid out, is the truth it plays.
        const bool laidOut = script_.waitForStarted(10000) &&
                             uitest::waitFor([this] { return script_.canReadLine(); }, 30000);
        truth_ = laidOut ? QString::fromUtf8(script_.readLine()).trimmed() : QString();
    }
    ~FixtureLaptop() { stop(); }
    FixtureLaptop(const FixtureLaptop&) = delete;
    FixtureLaptop& operator=(const FixtureLaptop&) = delete;

    // What the script said it plays, e.g. "… discharging at 9.87 W from 76.0 % …".
    const QString& truth() const { return truth_; }

    // The firmware's power profile, switched as power-profiles-daemon or a hot key would.
    void setPlatformProfile(const QByteArray& profile) {
        writeFile(acpi_ + "/platform_profile", profile + "\n");
    }

    void stop() { uitest::stopProcess(script_, 5000); }

private:
    QString acpi_;
    QProcess script_;
    QString truth_;
};

// Xvfb with trayer on a display of its own.
class Desktop {
public:
    ~Desktop() {
        for (auto* process : {&trayer_, &xvfb_}) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(5000)) {
                    process->kill();
                    process->waitForFinished();
                }
            }
        }
    }

    // Empty when the desktop is up; otherwise what went wrong. On a busy machine Xvfb and trayer
    // can take long to come up and trayer now and then exits before it maps its panel, so it is
    // started again rather than failing the run.
    QString start() {
        // -displayfd: Xvfb picks a free display and writes its number once it accepts clients.
        xvfb_.setProcessChannelMode(QProcess::SeparateChannels);
        xvfb_.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1440x900x24", "-nolisten", "tcp"});
        if (!xvfb_.waitForStarted(30000)) {
            return "Xvfb did not start: " + xvfb_.errorString();
        }
        if (!eventually(
                [&] {
                    xvfb_.waitForReadyRead(50);
                    return xvfb_.canReadLine() || xvfb_.state() == QProcess::NotRunning;
                },
                60000) ||
            xvfb_.state() == QProcess::NotRunning) {
            return "Xvfb gave no display: " + QString::fromLocal8Bit(xvfb_.readAllStandardError());
        }
        display_ = ":" + QString::fromLatin1(xvfb_.readLine()).trimmed();
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", display_);
        trayer_.setProcessEnvironment(environment);
        QString trayerErrors;
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (trayer_.state() != QProcess::NotRunning) {
                trayer_.kill();
                trayer_.waitForFinished();
            }
            trayer_.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request",
                                     "--height", "24", "--tint", "0x1c1917", "--transparent",
                                     "true", "--alpha", "0"});
            if (!trayer_.waitForStarted(30000)) {
                trayerErrors += trayer_.errorString() + "\n";
                continue;
            }
            const bool up = eventually(
                [&] {
                    return trayer_.state() == QProcess::NotRunning ||
                           run("xwininfo", {"-root", "-tree"}, display_).contains("\"panel\"");
                },
                40000);
            if (up && trayer_.state() != QProcess::NotRunning) {
                return {};
            }
            trayerErrors += QString::fromLocal8Bit(trayer_.readAllStandardError());
        }
        return "trayer did not map its panel on " + display_ + ": " + trayerErrors;
    }

    const QString& display() const { return display_; }

    std::vector<Window> visibleWindows(qint64 pid) const {
        std::vector<Window> windows;
        const auto ids =
            run("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid)}, display_)
                .split('\n', Qt::SkipEmptyParts);
        for (const auto& id : ids) {
            const QString shell = run("xdotool", {"getwindowgeometry", "--shell", id}, display_);
            QRect rect;
            for (const auto& line : shell.split('\n')) {
                const auto parts = line.split('=');
                if (parts.size() != 2) {
                    continue;
                }
                const int value = parts[1].toInt();
                if (parts[0] == "X") {
                    rect.moveLeft(value);
                } else if (parts[0] == "Y") {
                    rect.moveTop(value);
                } else if (parts[0] == "WIDTH") {
                    rect.setWidth(value);
                } else if (parts[0] == "HEIGHT") {
                    rect.setHeight(value);
                }
            }
            windows.push_back({id, rect});
        }
        return windows;
    }

    // Whether the window `id` is on screen now; a window already destroyed is not.
    bool isViewable(const QString& id) const {
        return run("xwininfo", {"-id", id}, display_).contains("Map State: IsViewable");
    }

    std::optional<Window> findWindow(qint64 pid, const std::function<bool(const QRect&)>& test,
                                     int timeoutMs) const {
        std::optional<Window> found;
        eventually(
            [&] {
                for (const auto& w : visibleWindows(pid)) {
                    if (test(w.geometry)) {
                        found = w;
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        return found;
    }

    void click(QPoint at) const {
        run("xdotool",
            {"mousemove", "--sync", QString::number(at.x()), QString::number(at.y()), "click", "1"},
            display_);
    }

    QImage screenshot(const QString& path) const {
        run("import", {"-display", display_, "-window", "root", path}, display_);
        return QImage(path);
    }

private:
    QProcess xvfb_;
    QProcess trayer_;
    QString display_;
};

// The pixels of the low-power yellow (the switch's track when on) in a picture.
int yellowPixels(const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            count += c.red() > 200 && c.green() > 160 && c.blue() < 90 ? 1 : 0;
        }
    }
    return count;
}

// The full-width horizontal lines of a popover picture, top to bottom: its dividers.
std::vector<int> dividerRows(const QImage& popover) {
    std::vector<int> rows;
    const auto lum = [&](int x, int y) { return qGray(popover.pixel(x, y)); };
    for (int y = 1; y + 1 < popover.height(); ++y) {
        int changed = 0;
        int total = 0;
        for (int x = 4; x < popover.width() - 4; ++x, ++total) {
            if (std::abs(lum(x, y) - lum(x, y - 1)) > 3 &&
                std::abs(lum(x, y) - lum(x, y + 1)) > 3) {
                ++changed;
            }
        }
        if (changed * 100 >= total * 97) {
            rows.push_back(y);
        }
    }
    return rows;
}

// The centre of the bright (symbol) pixels inside `area` of a picture.
std::optional<QPoint> brightCentre(const QImage& image, const QRect& area) {
    long sumX = 0;
    long sumY = 0;
    long count = 0;
    const QRect bounded = area.intersected(image.rect());
    for (int y = bounded.top(); y <= bounded.bottom(); ++y) {
        for (int x = bounded.left(); x <= bounded.right(); ++x) {
            if (qGray(image.pixel(x, y)) > 200) {
                sumX += x;
                sumY += y;
                ++count;
            }
        }
    }
    if (count < 10) {
        return std::nullopt;
    }
    return QPoint(static_cast<int>(sumX / count), static_cast<int>(sumY / count));
}

// How well `text`, drawn in `font`, matches some place in `area` of `image`: the best normalised
// cross-correlation of luminance (1 is a perfect match), so neither the colours nor the
// background matter, only the shapes of the glyphs.
double bestTextMatch(const QImage& image, const QRect& area, const QString& text,
                     const QFont& font) {
    const QRect bounds = QFontMetrics(font).boundingRect(text).adjusted(-1, -1, 1, 1);
    QImage glyphs(bounds.size(), QImage::Format_RGB32);
    glyphs.fill(Qt::black);
    {
        QPainter painter(&glyphs);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(-bounds.left(), -bounds.top(), text);
    }
    const int tw = glyphs.width();
    const int th = glyphs.height();
    std::vector<double> t(static_cast<std::size_t>(tw * th));
    double tMean = 0;
    for (int y = 0; y < th; ++y) {
        for (int x = 0; x < tw; ++x) {
            t[static_cast<std::size_t>(y * tw + x)] = qGray(glyphs.pixel(x, y));
            tMean += qGray(glyphs.pixel(x, y));
        }
    }
    tMean /= static_cast<double>(t.size());
    double tNorm = 0;
    for (auto& v : t) {
        v -= tMean;
        tNorm += v * v;
    }
    const QRect region = area.intersected(image.rect());
    double best = -1;
    for (int oy = region.top(); oy + th <= region.bottom() + 1; ++oy) {
        for (int ox = region.left(); ox + tw <= region.right() + 1; ++ox) {
            double mean = 0;
            for (int y = 0; y < th; ++y) {
                for (int x = 0; x < tw; ++x) {
                    mean += qGray(image.pixel(ox + x, oy + y));
                }
            }
            mean /= static_cast<double>(t.size());
            double cross = 0;
            double norm = 0;
            for (int y = 0; y < th; ++y) {
                for (int x = 0; x < tw; ++x) {
                    const double v = qGray(image.pixel(ox + x, oy + y)) - mean;
                    cross += v * t[static_cast<std::size_t>(y * tw + x)];
                    norm += v * v;
                }
            }
            if (norm > 0 && tNorm > 0) {
                best = std::max(best, cross / std::sqrt(norm * tNorm));
            }
        }
    }
    return best;
}

struct ProcessFigures {
    double cpuSeconds = 0;
    double residentMB = 0;
    // The time each thread has run, in nanoseconds: finer than the clock ticks of /proc/PID/stat,
    // which are a tenth of a light program's second-long share.
    std::map<std::string, unsigned long long> threadRuntimeNs;
};

// The processor time between two readings: each thread's run time when every thread of the
// first reading still runs (a thread that ended takes its time with it), else the clock ticks.
double cpuSecondsBetween(const ProcessFigures& before, const ProcessFigures& after) {
    unsigned long long ran = 0;
    for (const auto& [thread, runtime] : after.threadRuntimeNs) {
        const auto earlier = before.threadRuntimeNs.find(thread);
        ran += runtime - (earlier != before.threadRuntimeNs.end() ? earlier->second : 0);
    }
    for (const auto& [thread, runtime] : before.threadRuntimeNs) {
        if (!after.threadRuntimeNs.contains(thread)) {
            return after.cpuSeconds - before.cpuSeconds;
        }
    }
    return before.threadRuntimeNs.empty() ? after.cpuSeconds - before.cpuSeconds : ran / 1e9;
}

ProcessFigures figures(qint64 pid);

// Waits until the program has settled after start-up: five seconds at under `idleShare` of a core
// (at most five minutes). Returns the processor time it used until then, or none if it never did.
std::optional<double> settledStartUpSeconds(qint64 pid, const std::function<void()>& drain,
                                            double idleShare) {
    QElapsedTimer startUp;
    startUp.start();
    while (startUp.elapsed() < 300000) {
        const ProcessFigures before = figures(pid);
        QElapsedTimer window;
        window.start();
        while (window.elapsed() < 5000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
            drain();
        }
        const ProcessFigures after = figures(pid);
        if (cpuSecondsBetween(before, after) < idleShare * window.elapsed() / 1000.0) {
            return after.cpuSeconds;
        }
    }
    return std::nullopt;
}

ProcessFigures figures(qint64 pid) {
    ProcessFigures result;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        unsigned long long utime = 0;
        unsigned long long stime = 0;
        for (int index = 3; fields >> field; ++index) {
            if (index == 14) {
                utime = std::stoull(field);
            } else if (index == 15) {
                stime = std::stoull(field);
                break;
            }
        }
        result.cpuSeconds = static_cast<double>(utime + stime) / ::sysconf(_SC_CLK_TCK);
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            result.residentMB = std::stod(line.substr(6)) / 1024.0;
        }
    }
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& thread : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        std::ifstream schedstat((tasks + "/" + thread + "/schedstat").toStdString());
        unsigned long long runtime = 0;
        if (schedstat >> runtime) {
            result.threadRuntimeNs[thread.toStdString()] = runtime;
        }
    }
    return result;
}

// What /proc says of the machine's load over the last minute.
double loadAverage() {
    std::ifstream file("/proc/loadavg");
    double load = 0;
    file >> load;
    return load;
}

// The processes on the machine: what the program, `top` and the floor each read every cycle.
int processCount() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        count += !name.empty() && std::all_of(name.begin(), name.end(),
                                              [](unsigned char c) { return std::isdigit(c); });
    }
    return count;
}

// Another program measured in the same seconds: its processor use (a share of one core), its
// resident and its private memory at the end, and its threads that ran.
struct PeerFigures {
    double cpu = 0;
    double residentMB = 0;
    double privateMB = 0;
    std::string threads;
};

// The processor use of the program and of its two peers over the same idle seconds, as shares of
// one core, and the program's resident memory at the end (with its peak so far).
struct IdleFigures {
    double seconds = 0;
    double load = 0;
    int processes = 0;
    double app = 0;
    double top = 0;
    double floor = 0;
    double residentMB = 0;
    // Of the resident memory: the program's own (heap, stacks) and the mapped files (mostly the
    // code of the libraries, shared with every other program that uses them).
    double anonymousMB = 0;
    double filesMB = 0;
    double peakMB = 0;
    // The pages the program alone holds (smaps_rollup's private pages): its own memory, what a
    // burst of processes leaves behind shows here, not in the page cache's shared pages.
    double privateMB = 0;
    // The program's threads that ran over the seconds, busiest first after the main one, in ms
    // of processor time a second: which part of the program a figure comes from.
    std::string threads;
    // The twin's figures over the same seconds (all 0 without a twin), and those of a program
    // started fresh over the same week (all 0 without one).
    PeerFigures twin;
    PeerFigures fresh;
};

// A "Name:   N kB" line of /proc/PID/status, in MB.
double statusMB(qint64 pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            return std::stod(line.substr(name.size() + 1)) / 1024.0;
        }
    }
    return 0;
}

// The private pages of `pid` (Private_Clean and Private_Dirty of /proc/PID/smaps_rollup), in MB.
double privateMB(qint64 pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    double kB = 0;
    for (std::string line; std::getline(rollup, line);) {
        if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0) {
            kB += std::stod(line.substr(line.find(':') + 1));
        }
    }
    return kB / 1024.0;
}

// The threads of `pid` that ran between two readings, in ms of processor time a second over
// `seconds`: the main one first, then the busiest.
std::string byThread(qint64 pid, const ProcessFigures& before, const ProcessFigures& after,
                     double seconds) {
    std::vector<std::pair<double, std::string>> ran;
    for (const auto& [thread, runtime] : after.threadRuntimeNs) {
        const auto earlier = before.threadRuntimeNs.find(thread);
        const unsigned long long from =
            earlier != before.threadRuntimeNs.end() ? earlier->second : 0;
        const double msPerSecond =
            runtime > from ? static_cast<double>(runtime - from) / 1e6 / seconds : 0;
        if (msPerSecond >= 0.05) {
            ran.emplace_back(msPerSecond, thread == std::to_string(pid) ? "main" : thread);
        }
    }
    std::sort(ran.begin(), ran.end(), [](const auto& a, const auto& b) {
        return (a.second == "main") != (b.second == "main") ? a.second == "main"
                                                            : a.first > b.first;
    });
    std::string threads;
    for (const auto& [msPerSecond, name] : ran) {
        threads += (threads.empty() ? "" : ", ") + name + " " +
                   QString::number(msPerSecond, 'f', 2).toStdString();
    }
    return threads;
}

// Runs `top -b -d 1` and the floor reader beside the program, waits until both have made their
// first pass (their start-up is not what is compared), then measures all three over `seconds`,
// and the program's twin and a fresh program (`twinPid`, `freshPid`, when not 0) with them.
IdleFigures measureIdle(qint64 pid, double seconds, const QString& floorReader, qint64 twinPid = 0,
                        qint64 freshPid = 0) {
    QProcess top;
    QProcess floor;
    top.start("top", {"-b", "-d", "1"});
    floor.start(floorReader, {});
    // top writes a screen a second, a line a process: only its screens are counted, by their
    // headers (the last bytes are kept for a header split between two reads), since on a machine
    // of a few thousand processes one screen alone is hundreds of kB.
    int topScreens = 0;
    QByteArray topTail;
    QByteArray floorOutput;
    const auto drainPeers = [&] {
        const QByteArray topOutput = topTail + top.readAllStandardOutput();
        topScreens += static_cast<int>(topOutput.count("top - "));
        topTail = topOutput.right(5);
        floorOutput += floor.readAllStandardOutput();
    };
    // Two screens from top: it has passed its first, heavier, reading.
    const auto peersReady = [&] {
        drainPeers();
        return topScreens >= 2 && floorOutput.contains('\n');
    };
    const bool peersRunning =
        top.waitForStarted(10000) && floor.waitForStarted(10000) && eventually(peersReady, 30000);
    IdleFigures result;
    if (!peersRunning) {
        ADD_FAILURE() << "top or the floor reader did not run: " << top.errorString().toStdString()
                      << " / " << floor.errorString().toStdString();
    }
    const ProcessFigures appBefore = figures(pid);
    const ProcessFigures topBefore = figures(top.processId());
    const ProcessFigures floorBefore = figures(floor.processId());
    const ProcessFigures twinBefore = twinPid != 0 ? figures(twinPid) : ProcessFigures{};
    const ProcessFigures freshBefore = freshPid != 0 ? figures(freshPid) : ProcessFigures{};
    QElapsedTimer idle;
    idle.start();
    eventually(
        [&] {
            drainPeers();
            return idle.elapsed() >= seconds * 1000;
        },
        static_cast<int>(seconds * 1000) + 5000);
    const ProcessFigures appAfter = figures(pid);
    const ProcessFigures topAfter = figures(top.processId());
    const ProcessFigures floorAfter = figures(floor.processId());
    const ProcessFigures twinAfter = twinPid != 0 ? figures(twinPid) : ProcessFigures{};
    const ProcessFigures freshAfter = freshPid != 0 ? figures(freshPid) : ProcessFigures{};
    result.seconds = idle.elapsed() / 1000.0;
    const auto peerOver = [&](qint64 peerPid, const ProcessFigures& from,
                              const ProcessFigures& to) {
        PeerFigures peer;
        if (peerPid != 0) {
            peer.cpu = cpuSecondsBetween(from, to) / result.seconds;
            peer.residentMB = to.residentMB;
            peer.privateMB = privateMB(peerPid);
            peer.threads = byThread(peerPid, from, to, result.seconds);
        }
        return peer;
    };
    result.twin = peerOver(twinPid, twinBefore, twinAfter);
    result.fresh = peerOver(freshPid, freshBefore, freshAfter);
    result.load = loadAverage();
    result.processes = processCount();
    result.app = cpuSecondsBetween(appBefore, appAfter) / result.seconds;
    result.top = cpuSecondsBetween(topBefore, topAfter) / result.seconds;
    result.floor = cpuSecondsBetween(floorBefore, floorAfter) / result.seconds;
    result.residentMB = appAfter.residentMB;
    result.anonymousMB = statusMB(pid, "RssAnon");
    result.filesMB = statusMB(pid, "RssFile") + statusMB(pid, "RssShmem");
    result.peakMB = statusMB(pid, "VmHWM");
    result.privateMB = privateMB(pid);
    result.threads = byThread(pid, appBefore, appAfter, result.seconds);
    for (auto* peer : {&top, &floor}) {
        peer->terminate();
        if (!peer->waitForFinished(10000)) {
            peer->kill();
            peer->waitForFinished();
        }
    }
    return result;
}

QString ratio(double part, double whole) {
    return whole > 0 ? QString::number(part / whole, 'f', 2) : QStringLiteral("n/a");
}

void printIdle(const char* when, const IdleFigures& f) {
    std::printf(
        "[ e2e ] %s: idle over %.0f s (load %.1f, %d processes): CPU %.2f %% of one core, resident "
        "%.1f MB (%.1f MB own, %.1f MB mapped files; peak %.1f MB), private %.1f MB\n",
        when, f.seconds, f.load, f.processes, f.app * 100, f.residentMB, f.anonymousMB, f.filesMB,
        f.peakMB, f.privateMB);
    std::printf("[ e2e ] %s: same seconds: top -b -d 1 %.2f %%, /proc floor reader %.2f %%; "
                "application/top %s (goal <= 0.7), application/floor %s (goal <= 1.8)\n",
                when, f.top * 100, f.floor * 100, qPrintable(ratio(f.app, f.top)),
                qPrintable(ratio(f.app, f.floor)));
    std::printf("[ e2e ] %s: by thread (ms of processor time a second): %s\n", when,
                f.threads.empty() ? "none" : f.threads.c_str());
    if (f.twin.cpu > 0) {
        std::printf("[ e2e ] %s: same seconds: the twin (same week, same age, never opened) "
                    "%.2f %%, resident %.1f MB, private %.1f MB; application/twin %s\n",
                    when, f.twin.cpu * 100, f.twin.residentMB, f.twin.privateMB,
                    qPrintable(ratio(f.app, f.twin.cpu)));
        std::printf("[ e2e ] %s: the twin by thread (ms of processor time a second): %s\n", when,
                    f.twin.threads.empty() ? "none" : f.twin.threads.c_str());
    }
    if (f.fresh.cpu > 0) {
        std::printf("[ e2e ] %s: same seconds: a program started fresh over the same week "
                    "%.2f %%, resident %.1f MB, private %.1f MB\n",
                    when, f.fresh.cpu * 100, f.fresh.residentMB, f.fresh.privateMB);
        std::printf("[ e2e ] %s: the fresh program by thread (ms of processor time a second): "
                    "%s\n",
                    when, f.fresh.threads.empty() ? "none" : f.fresh.threads.c_str());
    }
    std::fflush(stdout);
}

// Asks a window to close as a window manager's close button would (WM_DELETE_WINDOW); the
// desktop has no window manager of its own.
void askToClose(const QString& display, const QString& windowId) {
    xcb_connection_t* connection = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        ADD_FAILURE() << "cannot reach " << display.toStdString();
        return;
    }
    const auto atom = [&](const char* name) {
        const auto cookie =
            xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
        const xcb_atom_t value = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return value;
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = windowId.toUInt();
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, 0, event.window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(connection);
    xcb_disconnect(connection);
}

// A week (or `days`) of a laptop's history, written into the database the program will open
// and ending just before now, so the program starts over a full history as a user's would: one
// snapshot every 5 s of 32 processes in 14 applications with a working-day rhythm, a container
// and a battery that runs down and is charged again. The rows go in through the store's own
// statements in one transaction, the indexes built once at the end, as the store's benchmark
// builds its week. Returns the number of snapshots and the newest one's time.
struct SeededHistory {
    int snapshots = 0;
    double newestUnixSeconds = 0;
};

SeededHistory seedHistory(const QString& folder, double days) {
    struct Process {
        const char* path;
        const char* display;
        const char* group;
        double baseW;
    };
    static constexpr Process kProcesses[] = {
        {"/usr/lib/firefox/firefox", "Firefox", "app firefox", 0.60},
        {"/usr/lib/firefox/firefox", "Firefox", "app firefox", 0.35},
        {"/usr/lib/firefox/firefox", "Firefox", "app firefox", 0.22},
        {"/usr/lib/firefox/firefox", "Firefox", "app firefox", 0.12},
        {"/usr/lib/firefox/firefox", "Firefox", "app firefox", 0.05},
        {"/usr/lib/firefox/firefox", "Firefox", "app firefox", 0.03},
        {"/usr/share/code/code", "Visual Studio Code", "app code", 0.40},
        {"/usr/share/code/code", "Visual Studio Code", "app code", 0.18},
        {"/usr/share/code/code", "Visual Studio Code", "app code", 0.09},
        {"/usr/share/code/code", "Visual Studio Code", "app code", 0.04},
        {"/usr/lib/slack/slack", "Slack", "app slack", 0.21},
        {"/usr/lib/slack/slack", "Slack", "app slack", 0.08},
        {"/usr/lib/slack/slack", "Slack", "app slack", 0.02},
        {"/usr/bin/gnome-shell", "GNOME Shell", "app gnome-shell", 0.30},
        {"/usr/lib/xorg/Xorg", "Xorg", "exe Xorg", 0.15},
        {"/usr/bin/pipewire", "pipewire", "unit pipewire.service", 0.04},
        {"/usr/bin/wireplumber", "wireplumber", "unit wireplumber.service", 0.02},
        {"/usr/lib/systemd/systemd-journald", "systemd-journald", "unit systemd-journald", 0.01},
        {"/usr/bin/containerd", "containerd", "unit containerd.service", 0.03},
        {"/usr/sbin/dockerd", "dockerd", "unit docker.service", 0.04},
        {"/usr/lib/thunderbird/thunderbird", "Thunderbird", "app thunderbird", 0.10},
        {"/usr/lib/thunderbird/thunderbird", "Thunderbird", "app thunderbird", 0.02},
        {"/usr/bin/evince", "Document Viewer", "app evince", 0.01},
        {"/usr/libexec/gnome-terminal-server", "Terminal", "app terminal", 0.05},
        {"/usr/bin/bash", "bash", "exe bash", 0.01},
        {"/usr/bin/bash", "bash", "exe bash", 0.01},
        {"/usr/bin/python3", "python3", "exe python3", 0.20},
        {"/usr/bin/python3", "python3", "exe python3", 0.06},
        {"/usr/bin/node", "node", "exe node", 0.12},
        {"/usr/bin/node", "node", "exe node", 0.07},
        {"/usr/lib/tracker-miner-fs-3", "tracker-miner-fs-3", "unit tracker", 0.02},
        {"/usr/bin/nautilus", "Files", "app nautilus", 0.01},
    };
    const std::string path = (folder + "/battery_history.sqlite").toStdString();
    // The store makes the folder, the file and the schema as the program would.
    { SQLiteSnapshotStore create(path, SQLiteSnapshotStore::Mode::readWriteCreate); }

    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    const auto exec = [&](std::string_view sql) {
        const std::string text(sql);
        EXPECT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db) << " in " << text;
    };
    const auto prepare = [&](std::string_view sql) {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(
            sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr),
            SQLITE_OK)
            << sqlite3_errmsg(db);
        return statement;
    };
    exec("PRAGMA journal_mode = DELETE; PRAGMA synchronous = OFF;");
    for (const char* index :
         {"idx_snapshots_timestamp", "idx_process_samples_snapshot",
          "idx_process_samples_display_name", "idx_process_samples_canonical_name",
          "idx_process_samples_snapshot_group_key", "idx_process_samples_group_key_snapshot"}) {
        exec(std::string("DROP INDEX IF EXISTS ") + index + ";");
    }
    sqlite3_stmt* header = prepare(snapshot_sql::kInsertSnapshotHeaderSql);
    sqlite3_stmt* process = prepare(snapshot_sql::kInsertProcessSampleSql);
    sqlite3_stmt* hidden = prepare(snapshot_sql::kInsertHiddenDrainSql);
    sqlite3_stmt* battery = prepare(snapshot_sql::kInsertBatteryStatusSql);
    const auto step = [&](sqlite3_stmt* statement) {
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db);
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    };

    constexpr double kStep = 5.0;
    constexpr double kFullWh = 52.44;
    const double newest = static_cast<double>(QDateTime::currentSecsSinceEpoch()) - 2 * kStep;
    // A full week less a quarter of an hour: nothing reaches the retention cut while the test
    // runs (the purge then rewrites the whole file, a cost of its own, not the idle cost).
    const int count = static_cast<int>((days * 86400 - 900) / kStep);
    exec("BEGIN;");
    for (int i = 0; i < count; ++i) {
        const double at = newest - kStep * (count - 1 - i);
        // Busy in working hours, quiet at night; each process wavers on its own.
        const double hour = std::fmod(at / 3600.0, 24.0);
        const double activity = hour >= 8 && hour < 19 ? 1.0 : 0.25;
        // Six hours on battery from full, then two on the charger, over and over.
        const double cycle = std::fmod(at, 8 * 3600.0);
        const bool charging = cycle >= 6 * 3600.0;
        const double level =
            charging ? 20 + 80 * (cycle - 6 * 3600.0) / 7200.0 : 100 - 80 * cycle / (6 * 3600.0);
        const double total = charging ? 14.2 : FixtureLaptop::kDischargeW;
        double processTotal = 0;
        std::vector<double> drains;
        for (std::size_t p = 0; p < std::size(kProcesses); ++p) {
            const double waver = 0.6 + 0.8 * std::fabs(std::sin(i * 0.37 + p * 1.3));
            drains.push_back(kProcesses[p].baseW * activity * waver);
            processTotal += drains.back();
        }
        const double gpu = 0.6;
        const double containerW = 0.2 * activity;
        const double unattributed = total - processTotal - gpu - containerW;
        int column = 1;
        sqlite3_bind_double(header, column++, at);
        sqlite3_bind_double(header, column++, total);
        sqlite3_bind_double(header, column++, processTotal);
        sqlite3_bind_double(header, column++, 0.0);
        sqlite3_bind_int(header, column++, charging ? 0 : 1);
        sqlite3_bind_double(header, column++, level);
        for (const int flag : {0, 0, 1, 0, 0, 0, 0}) {
            sqlite3_bind_int(header, column++, flag);
        }
        for (const double watts : {0.0, 0.0, 4.4, gpu, 0.0, 0.0, 0.0}) {
            sqlite3_bind_double(header, column++, watts);
        }
        sqlite3_bind_null(header, column++);
        sqlite3_bind_double(header, column++, unattributed);
        step(header);
        const sqlite3_int64 id = sqlite3_last_insert_rowid(db);
        for (std::size_t p = 0; p < std::size(kProcesses); ++p) {
            const Process& row = kProcesses[p];
            sqlite3_bind_int64(process, 1, id);
            sqlite3_bind_int64(process, 2, 2000 + static_cast<sqlite3_int64>(p));
            sqlite3_bind_text(process, 4, row.path, -1, SQLITE_STATIC);
            sqlite3_bind_text(process, 6, row.display, -1, SQLITE_STATIC);
            sqlite3_bind_text(process, 7, row.display, -1, SQLITE_STATIC);
            sqlite3_bind_text(process, 8, row.group, -1, SQLITE_STATIC);
            sqlite3_bind_double(process, 9, drains[p]);
            sqlite3_bind_double(process, 10, drains[p] / total);
            step(process);
        }
        sqlite3_bind_int64(hidden, 1, id);
        const std::string_view container = rawValue(HiddenDrainKind::dockerContainer);
        sqlite3_bind_text(hidden, 2, container.data(), static_cast<int>(container.size()),
                          SQLITE_STATIC);
        sqlite3_bind_text(hidden, 3, "postgres", -1, SQLITE_STATIC);
        sqlite3_bind_double(hidden, 4, containerW);
        step(hidden);
        sqlite3_bind_int64(battery, 1, id);
        sqlite3_bind_double(battery, 2, level);
        sqlite3_bind_double(battery, 3, kFullWh * level / 100);
        sqlite3_bind_int(battery, 4, charging ? 1 : 0);
        sqlite3_bind_int(battery, 5, charging ? 1 : 0);
        sqlite3_bind_double(battery, 7, charging ? 0.0 : total);
        sqlite3_bind_int(battery, 8, 142);
        sqlite3_bind_int(battery, 9, 11820);
        sqlite3_bind_int(battery, 10, charging ? 1200 : -835);
        sqlite3_bind_text(battery, 17, "E2E-0001", -1, SQLITE_STATIC);
        sqlite3_bind_text(battery, 18, "Fixture 57Wh", -1, SQLITE_STATIC);
        step(battery);
    }
    exec("COMMIT;");
    for (sqlite3_stmt* statement : {header, process, hidden, battery}) {
        sqlite3_finalize(statement);
    }
    exec(snapshot_sql::kSnapshotTablesScript);
    exec("PRAGMA journal_mode = WAL;");
    sqlite3_close(db);
    return {count, newest};
}

// A user's folders under `base`; the program of one base does not see another's.
void makeUserFolders(const QString& base) {
    for (const char* folder : {"home", "config", "data-home", "cache", "run"}) {
        ASSERT_TRUE(QDir().mkpath(base + "/" + folder));
    }
    QFile::setPermissions(base + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The bundle layout under <root>/bundle: bin/Voltaro beside share/voltaro/Info.json, with a
// helper label of its own, so no helper of this machine is reached; and the fixture user's
// folders.
void layOutBundle(const QString& root, const QString& binary) {
    const QString bundle = root + "/bundle";
    ASSERT_TRUE(QDir().mkpath(bundle + "/bin"));
    ASSERT_TRUE(QDir().mkpath(bundle + "/share/voltaro/resources"));
    ASSERT_TRUE(QFile::copy(binary, bundle + "/bin/Voltaro"));
    QFile::setPermissions(bundle + "/bin/Voltaro",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    {
        QFile info(buildDir() + "/Info.json");
        ASSERT_TRUE(info.open(QIODevice::ReadOnly));
        auto json = nlohmann::json::parse(info.readAll().toStdString());
        json["VTRDaemonLabel"] = "com.voltaro.e2e-" + std::to_string(::getpid());
        writeFile(bundle + "/share/voltaro/Info.json", QByteArray::fromStdString(json.dump(2)));
    }
    makeUserFolders(root);
}

// The program's environment: the fixture laptop under `root`, the user's folders under `userBase`
// (by default the same root), on the test's display.
QProcessEnvironment appEnvironment(const QString& root, const QString& display,
                                   const QString& userBase = {}) {
    const QString user = userBase.isEmpty() ? root : userBase;
    auto environment = uitest::programEnvironment(user, root + "/sys");
    environment.insert("DISPLAY", display);
    environment.insert("QT_QPA_PLATFORM", "xcb");
    // The info lines explain a failure; a program measured for its figures logs at the level its
    // users run it at (warnings), since writing the info lines costs processor time of its own.
    if (qEnvironmentVariableIsSet("VOLTARO_E2E_APP")) {
        environment.remove("VTR_LOG_LEVEL");
    } else {
        environment.insert("VTR_LOG_LEVEL", "info");
    }
    environment.remove("VTR_DISABLE_DIRECT_DOWNLOAD_UPDATER");
    return environment;
}

// What ages the program and measures it again.
struct AgingPlan {
    int starts = 0;
    // The process_churn program, and the folder it keeps its programs' links in.
    QString churn;
    QString folder;
    QString floorReader;
    double idleSeconds = 0;
    // The program, and its twin when there is one (0 otherwise).
    qint64 pid = 0;
    qint64 twinPid = 0;
    // Where a program started fresh over the same week runs, with its environment; none when
    // null.
    const Desktop* freshDesktop = nullptr;
    QProcessEnvironment freshEnvironment;
    QString binary;
    double settledShare = 0;
};

// Runs process_churn with `arguments` to its end (at most ten minutes), running the event loop
// and `drain` meanwhile. Returns how many processes it started.
int runChurn(const QString& churn, const QStringList& arguments,
             const std::function<void()>& drain) {
    QProcess process;
    process.start(churn, arguments);
    if (!process.waitForStarted(10000)) {
        ADD_FAILURE() << churn.toStdString()
                      << " did not start: " << process.errorString().toStdString();
        return 0;
    }
    const bool ended = eventually(
        [&] {
            drain();
            return process.state() == QProcess::NotRunning;
        },
        600000);
    if (!ended) {
        process.kill();
        process.waitForFinished();
    }
    const QString output = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
    EXPECT_TRUE(ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        << arguments.join(' ').toStdString() << ": "
        << QString::fromLocal8Bit(process.readAllStandardError()).toStdString();
    return output.startsWith("started ") ? output.mid(8).toInt() : 0;
}

// Ages the machine the program runs on with `plan.starts` process starts: three streams of short
// programs (one in four busy for a sampling cycle, the rest ending at once), each followed by a
// burst of 2,000 busy processes that end together. Then measures idle over the first seconds
// after the last burst, reads the private memory 60 s after it, measures idle again from then on
// (the burst's rows have left every recent window and pending write by then), then once more beside
// a program started fresh, and prints young and aged side by side, and aged against
// `lastBeforeStarts`, the idle just before the starts.
void ageAndMeasure(const AgingPlan& plan, const IdleFigures& young,
                   const IdleFigures& lastBeforeStarts, const std::function<void()>& drain) {
    constexpr int kBursts = 3;
    const int burstSize = plan.starts >= 20000 ? 2000 : std::max(1, plan.starts / 10);
    const int streamed = std::max(0, plan.starts - kBursts * burstSize);
    ASSERT_TRUE(QDir().mkpath(plan.folder));
    QElapsedTimer aging;
    aging.start();
    int started = 0;
    for (int burst = 0; burst < kBursts; ++burst) {
        const int count = streamed / kBursts + (burst < streamed % kBursts ? 1 : 0);
        started += runChurn(plan.churn, {"stream", plan.folder, QString::number(count), "250", "4"},
                            drain);
        // All of the burst live together for three seconds, three sampling cycles.
        started +=
            runChurn(plan.churn, {"burst", plan.folder, QString::number(burstSize), "3000"}, drain);
    }
    QElapsedTimer sinceBurst;
    sinceBurst.start();
    const double agingSeconds = aging.elapsed() / 1000.0;
    EXPECT_EQ(started, streamed + kBursts * burstSize);
    std::printf("[ e2e ] aging: %d process starts (three bursts of %d among them) in %.0f s\n",
                started, burstSize, agingSeconds);
    std::fflush(stdout);

    // The judged seconds run beside the same programs as the young ones did: a program started
    // beside them would add its own wake-ups, and an icon on the twin's tray, to what they measure.
    eventually(
        [&] {
            drain();
            return sinceBurst.elapsed() >= 5000;
        },
        10000);
    const double firstFromS = sinceBurst.elapsed() / 1000.0;
    const IdleFigures first =
        measureIdle(plan.pid, plan.idleSeconds, plan.floorReader, plan.twinPid);
    printIdle("aged, just after the last burst", first);
    // The memory 60 s after the last burst, or at the end of the idle seconds if later.
    eventually(
        [&] {
            drain();
            return sinceBurst.elapsed() >= 60000;
        },
        70000);
    const double memoryAfterS = sinceBurst.elapsed() / 1000.0;
    const double agedPrivateMB = privateMB(plan.pid);
    const double twinAgedPrivateMB = plan.twinPid != 0 ? privateMB(plan.twinPid) : 0;
    const IdleFigures aged =
        measureIdle(plan.pid, plan.idleSeconds, plan.floorReader, plan.twinPid);
    printIdle("aged", aged);

    // Then a program started fresh over the stored week, measured in the same seconds as the
    // aged ones: young at the machine's load of the moment.
    IdleFigures besideFresh;
    double freshSeconds = 0;
    if (plan.freshDesktop != nullptr) {
        QProcess fresh;
        fresh.setProcessEnvironment(plan.freshEnvironment);
        fresh.setStandardOutputFile(QProcess::nullDevice());
        fresh.setStandardErrorFile(QProcess::nullDevice());
        fresh.start(plan.binary, {});
        QElapsedTimer freshAge;
        freshAge.start();
        ASSERT_TRUE(fresh.waitForStarted(10000));
        EXPECT_TRUE(settledStartUpSeconds(fresh.processId(), drain, plan.settledShare).has_value())
            << "the fresh program did not settle after its start";
        if (fresh.state() == QProcess::Running) {
            besideFresh = measureIdle(plan.pid, plan.idleSeconds, plan.floorReader, plan.twinPid,
                                      fresh.processId());
            printIdle("aged, beside a program started fresh", besideFresh);
        }
        // Its age at the end of the seconds measured: it may still finish start-up's work in them.
        freshSeconds = freshAge.elapsed() / 1000.0;
        uitest::stopProcess(fresh, 10000);
    }

    // The program judged is the one that never opened a window: the twin where there is one.
    const bool judgeTwin = young.twin.cpu > 0 && aged.twin.cpu > 0;
    const auto judgedCPU = [&](const IdleFigures& f) { return judgeTwin ? f.twin.cpu : f.app; };
    const double youngCPU = judgedCPU(young);
    const double agedCPU = judgedCPU(aged);
    const double firstCPU = judgedCPU(first);
    const double youngPrivate = judgeTwin ? young.twin.privateMB : young.privateMB;
    const double agedPrivate = judgeTwin ? twinAgedPrivateMB : agedPrivateMB;
    const char* judged = judgeTwin ? "twin" : "application";
    const auto line = [&](const std::string& when, const IdleFigures& f, const char* who,
                          double cpu, double privateMB) {
        std::printf("[ e2e ]   %s: load %.1f, %d processes: %s %.2f %% of one core, top -b -d 1 "
                    "%.2f %%, floor %.2f %%; %s/top %s (goal <= 0.7), %s/floor %s (goal <= 1.8); "
                    "private %.1f MB\n",
                    when.c_str(), f.load, f.processes, who, cpu * 100, f.top * 100, f.floor * 100,
                    who, qPrintable(ratio(cpu, f.top)), who, qPrintable(ratio(cpu, f.floor)),
                    privateMB);
    };
    std::printf("[ e2e ] young and aged side by side, the %s%s; aged after %d process starts in "
                "%.0f s, its private memory read %.0f s after the last burst:\n",
                judged, judgeTwin ? " (it never opened a window)" : "", started, agingSeconds,
                memoryAfterS);
    line("young", young, judged, youngCPU, youngPrivate);
    line(QStringLiteral("aged, idle from %1 s after the last burst")
             .arg(memoryAfterS, 0, 'f', 0)
             .toStdString(),
         aged, judged, agedCPU, agedPrivate);
    if (besideFresh.fresh.cpu > 0) {
        line(QStringLiteral("fresh (%1 s old), beside the aged %2")
                 .arg(freshSeconds, 0, 'f', 0)
                 .arg(QString::fromLatin1(judged))
                 .toStdString(),
             besideFresh, "fresh", besideFresh.fresh.cpu, besideFresh.fresh.privateMB);
    }
    line(QStringLiteral("aged, from %1 s after the last burst, while it lets the burst go")
             .arg(firstFromS, 0, 'f', 0)
             .toStdString(),
         first, judged, firstCPU, judgeTwin ? first.twin.privateMB : first.privateMB);
    std::printf("[ e2e ] aged against young: %s idle %s× (goal <= 1.1)", judged,
                qPrintable(ratio(agedCPU, youngCPU)));
    if (besideFresh.fresh.cpu > 0) {
        std::printf(", %s× a fresh program's in the same seconds",
                    qPrintable(ratio(judgedCPU(besideFresh), besideFresh.fresh.cpu)));
    }
    std::printf("; just after the last burst %s×", qPrintable(ratio(firstCPU, youngCPU)));
    // Minutes older than young and on the machine as the visit to the windows left it, but
    // before any start: what the starts alone changed.
    const double beforeStartsCPU = judgedCPU(lastBeforeStarts);
    if (beforeStartsCPU > 0) {
        std::printf("; %s× its last idle minute before the starts",
                    qPrintable(ratio(agedCPU, beforeStartsCPU)));
    }
    std::printf("; private %+.1f MB (goal within 5 MB)", agedPrivate - youngPrivate);
    if (judgeTwin) {
        std::printf("; application (it opened its windows) idle %s×, private %+.1f MB",
                    qPrintable(ratio(aged.app, young.app)), agedPrivateMB - young.privateMB);
    }
    std::printf("\n");
    std::fflush(stdout);
}

TEST(AppEndToEnd, TrayPopoverDetailsAndHistoryOnAFixtureLaptop) {
    for (const char* tool : {"Xvfb", "trayer", "xdotool", "xwininfo", "import"}) {
        if (!haveTool(tool)) {
            GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
        }
    }
    const QByteArray override = qgetenv("VOLTARO_E2E_APP");
    const QString binary =
        override.isEmpty() ? buildDir() + "/bin/Voltaro" : QString::fromLocal8Bit(override);
    if (!QFile::exists(binary)) {
        GTEST_SKIP() << "the application is not built: " << binary.toStdString();
    }

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString root = dir.path();
    FixtureLaptop laptop(root);
    ASSERT_TRUE(laptop.truth().contains(QStringLiteral("on battery, discharging at 9.87 W")))
        << laptop.truth().toStdString();
    std::printf("[ e2e ] %s\n", laptop.truth().toUtf8().constData());

    const QString bundle = root + "/bundle";
    layOutBundle(root, binary);
    if (HasFatalFailure()) {
        return;
    }
    const double historyDays = qEnvironmentVariableIsSet("VOLTARO_E2E_HISTORY_DAYS")
                                   ? qEnvironmentVariable("VOLTARO_E2E_HISTORY_DAYS").toDouble()
                                   : 7.0;
    QElapsedTimer seeding;
    seeding.start();
    // The fixture user's own state folder (~/.local/state/Voltaro) holds its history.
    const QString dataFolder = root + "/home/.local/state/Voltaro";
    const SeededHistory seeded = seedHistory(dataFolder, historyDays);
    std::printf("[ e2e ] history: %d snapshots over %.1f days stored in %.1f s\n", seeded.snapshots,
                historyDays, seeding.elapsed() / 1000.0);
    // The floor reader of the same build as the program, where there is one.
    QString floorReader = QFileInfo(binary).dir().filePath("proc_floor_reader");
    if (!QFile::exists(floorReader)) {
        floorReader = buildDir() + "/bin/proc_floor_reader";
    }
    ASSERT_TRUE(QFile::exists(floorReader)) << floorReader.toStdString();
    const int agingStarts = qEnvironmentVariableIsSet("VOLTARO_E2E_AGING_STARTS")
                                ? qEnvironmentVariableIntValue("VOLTARO_E2E_AGING_STARTS")
                                : (override.isEmpty() ? 0 : 20000);
    QString churn = QFileInfo(binary).dir().filePath("process_churn");
    if (!QFile::exists(churn)) {
        churn = buildDir() + "/bin/process_churn";
    }
    ASSERT_TRUE(agingStarts <= 0 || QFile::exists(churn)) << churn.toStdString();
    // The week as it was stored, before any program added to it: what the fresh program reads.
    const QString freshRoot = root + "/fresh-user";
    const bool withFresh = agingStarts > 0 && !override.isEmpty();
    if (withFresh) {
        makeUserFolders(freshRoot);
        const QString freshData = freshRoot + "/home/.local/state/Voltaro";
        ASSERT_TRUE(QDir().mkpath(freshData));
        QFile::setPermissions(freshData, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        for (const QString& name :
             QDir(dataFolder).entryList({"battery_history.sqlite*"}, QDir::Files)) {
            ASSERT_TRUE(QFile::copy(dataFolder + "/" + name, freshData + "/" + name));
            QFile::setPermissions(freshData + "/" + name, QFile::ReadOwner | QFile::WriteOwner);
        }
    }

    Desktop desktop;
    const QString desktopError = desktop.start();
    ASSERT_TRUE(desktopError.isEmpty()) << desktopError.toStdString();

    const auto environmentFor = [&](const QString& base) {
        return appEnvironment(root, desktop.display(), base);
    };

    // The same program over an empty history first, on the same desktop: what start-up costs
    // without a history to read, against which the week's is weighed.
    std::optional<double> emptyStartUp;
    // A sanitiser's build idles at several times the optimised program's cost.
    const double settledShare = override.isEmpty() ? 0.10 : 0.02;
    {
        const QString emptyRoot = root + "/empty-user";
        makeUserFolders(emptyRoot);
        QProcess empty;
        empty.setProcessEnvironment(environmentFor(emptyRoot));
        empty.setProcessChannelMode(QProcess::MergedChannels);
        empty.start(bundle + "/bin/Voltaro", {});
        ASSERT_TRUE(empty.waitForStarted(10000));
        QByteArray emptyLog;
        const auto emptyDrain = [&] { emptyLog += empty.readAll(); };
        // Its processor time is counted from its launch, as the week's below.
        eventually(
            [&] {
                emptyDrain();
                return QFile::exists(emptyRoot +
                                     "/home/.local/state/Voltaro/battery_history.sqlite");
            },
            60000);
        emptyStartUp = settledStartUpSeconds(empty.processId(), emptyDrain, settledShare);
        uitest::stopProcess(empty, 10000);
        // Only the ratio below needs it: a program that never settles fails on the week.
        if (!emptyStartUp) {
            std::printf("[ e2e ] the program over an empty history did not settle within 5 min\n");
        }
    }

    QProcess app;
    const QProcessEnvironment environment = appEnvironment(root, desktop.display());
    app.setProcessEnvironment(environment);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(bundle + "/bin/Voltaro", {});
    ASSERT_TRUE(app.waitForStarted(10000));
    const qint64 pid = app.processId();
    QByteArray log;
    const auto drain = [&] { log += app.readAll(); };

    // The twin: the same build over a copy of the same week, started with the program on a
    // desktop of its own and never opened. Measured in the same seconds, it tells what a visit to
    // the windows leaves from what the minutes since start-up and the machine's load change.
    // Only the optimised build's figures are read.
    std::unique_ptr<Desktop> twinDesktop;
    QProcess twin;
    if (!override.isEmpty()) {
        const QString twinRoot = root + "/twin-user";
        makeUserFolders(twinRoot);
        const QString twinData = twinRoot + "/home/.local/state/Voltaro";
        ASSERT_TRUE(QDir().mkpath(twinData));
        QFile::setPermissions(twinData, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        for (const QString& name :
             QDir(dataFolder).entryList({"battery_history.sqlite*"}, QDir::Files)) {
            ASSERT_TRUE(QFile::copy(dataFolder + "/" + name, twinData + "/" + name));
            QFile::setPermissions(twinData + "/" + name, QFile::ReadOwner | QFile::WriteOwner);
        }
        twinDesktop = std::make_unique<Desktop>();
        const QString twinDesktopError = twinDesktop->start();
        ASSERT_TRUE(twinDesktopError.isEmpty()) << twinDesktopError.toStdString();
        twin.setProcessEnvironment(appEnvironment(root, twinDesktop->display(), twinRoot));
        twin.setStandardOutputFile(QProcess::nullDevice());
        twin.setStandardErrorFile(QProcess::nullDevice());
        twin.start(bundle + "/bin/Voltaro", {});
        ASSERT_TRUE(twin.waitForStarted(10000));
    }
    const auto twinPid = [&]() -> qint64 {
        return twin.state() == QProcess::Running ? twin.processId() : 0;
    };

    // The tray icon: a small window of the program inside the panel at the top right.
    const auto icon = desktop.findWindow(
        pid, [](const QRect& r) { return r.width() <= 32 && r.height() <= 32 && r.width() > 8; },
        30000);
    drain();
    ASSERT_TRUE(icon.has_value()) << "no tray icon; program output:\n" << log.toStdString();
    EXPECT_GT(icon->geometry.x(), 1440 - 200);
    EXPECT_LT(icon->geometry.y(), 24);

    // The program's first snapshot reaches the history database, after the stored week.
    const std::string database = (dataFolder + "/battery_history.sqlite").toStdString();
    // The snapshots the program wrote itself, newest first.
    const auto programSnapshots = [&] {
        std::vector<DrainSnapshot> latest;
        try {
            SQLiteSnapshotStore store(database, SQLiteSnapshotStore::Mode::readOnly);
            latest = store.fetchLatest(50);
        } catch (const std::exception&) {
            return latest;
        }
        std::erase_if(latest, [&](const DrainSnapshot& snapshot) {
            return snapshot.timestamp.unixSeconds() <= seeded.newestUnixSeconds;
        });
        return latest;
    };
    std::vector<DrainSnapshot> stored;
    eventually(
        [&] {
            stored = programSnapshots();
            return !stored.empty();
        },
        60000);
    drain();
    ASSERT_FALSE(stored.empty()) << log.toStdString();
    // Only the user may enter the folder or read what the program keeps there.
    const auto modeOf = [](const QString& path) {
        struct stat st {};
        return ::lstat(path.toLocal8Bit().constData(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    EXPECT_EQ(modeOf(dataFolder), 0700u);
    EXPECT_EQ(modeOf(dataFolder + "/battery_history.sqlite"), 0600u);
    EXPECT_EQ(modeOf(dataFolder + "/runtime.log"), 0600u);

    // Start-up reads the newest stored rows; the older ones of the week are counted in the
    // background once the details window first asks for a period. It has ended when five seconds
    // pass at under 2 % of a core; the idle measured after it is the program's steady cost, and
    // what start-up took is printed on its own.
    QElapsedTimer startUp;
    startUp.start();
    const auto weekStartUp = settledStartUpSeconds(pid, drain, settledShare);
    ASSERT_TRUE(weekStartUp.has_value()) << "the program never settled after start-up";
    std::printf("[ e2e ] start-up: settled %.0f s after the first snapshot, having used %.2f s of "
                "processor time over %d stored snapshots (%.2f s over an empty history)\n",
                startUp.elapsed() / 1000.0, *weekStartUp, seeded.snapshots,
                emptyStartUp.value_or(-1.0));
    // The goal (at most 2 s, and at most three times an empty history's) is read off this line,
    // not asserted: a loaded machine would make it flaky, and a sanitiser's build is slower many
    // times over.
    if (!override.isEmpty() && emptyStartUp) {
        std::printf("[ e2e ] first start-up over the week: %.2f s of processor time, %.1f× an "
                    "empty history's\n",
                    *weekStartUp, *weekStartUp / std::max(*emptyStartUp, 0.01));
    }

    // Idle: no window open.
    const double idleSeconds = qEnvironmentVariableIsSet("VOLTARO_E2E_IDLE_SECONDS")
                                   ? qEnvironmentVariable("VOLTARO_E2E_IDLE_SECONDS").toDouble()
                                   : 5.0;
    const IdleFigures before = measureIdle(pid, idleSeconds, floorReader, twinPid());
    printIdle("no window yet", before);

    const QString folder = buildDir() + "/ui-screenshots";
    QDir().mkpath(folder);
    // The glyph is legible on the dark panel it sits on, though nothing here tells the program
    // the desktop's look (no portal, Qt's own light palette): its outline is drawn light.
    {
        QImage iconImage;
        const bool legible = eventually(
            [&] {
                iconImage = desktop.screenshot(folder + "/desktop-root.png").copy(icon->geometry);
                int light = 0;
                for (int y = 0; y < iconImage.height(); ++y) {
                    for (int x = 0; x < iconImage.width(); ++x) {
                        const QColor c = iconImage.pixelColor(x, y);
                        light += c.lightness() > 170 && c.hslSaturation() < 60 ? 1 : 0;
                    }
                }
                return light > 12;
            },
            20000);
        iconImage.save(folder + "/desktop-tray-icon.png");
        EXPECT_TRUE(legible) << "the tray glyph is not drawn light on the dark panel";
    }
    // Hovering the icon shows its tooltip, which names the machine's 9.9 W (not the counters').
    {
        run("xdotool",
            {"mousemove", "--sync", QString::number(icon->geometry.center().x()),
             QString::number(icon->geometry.center().y())},
            desktop.display());
        const auto tip = desktop.findWindow(
            pid, [&](const QRect& r) { return r.width() > 40 && r.height() < 60 && r.top() > 10; },
            15000);
        ASSERT_TRUE(tip.has_value()) << "no tooltip over the tray icon";
        QImage tipImage;
        double machine = -1;
        double counted = -1;
        // The tooltip can be mapped before it is painted: look until it reads.
        eventually(
            [&] {
                tipImage = desktop.screenshot(folder + "/desktop-root.png")
                               .copy(tip->geometry.adjusted(-2, -2, 2, 2));
                const QFont font = QToolTip::font();
                machine = bestTextMatch(tipImage, tipImage.rect(), "9.9W", font);
                counted = bestTextMatch(tipImage, tipImage.rect(), "5.0W", font);
                return machine > 0.85 && machine > counted + 0.1;
            },
            15000);
        tipImage.save(folder + "/desktop-tooltip.png");
        EXPECT_GT(machine, 0.85) << "the tooltip does not read 9.9W";
        EXPECT_GT(machine, counted + 0.1) << "9.9W matches " << machine << ", 5.0W " << counted;
        run("xdotool", {"mousemove", "--sync", "700", "600"}, desktop.display());
    }

    // Click the icon: the popover opens under it. Timed from the click to the window on screen
    // (an upper bound: each look asks the X server through xdotool).
    QElapsedTimer opening;
    desktop.click(icon->geometry.center());
    opening.start();
    const auto popover = desktop.findWindow(
        pid, [](const QRect& r) { return r.width() == 340; }, 15000);
    const qint64 openedMs = opening.elapsed();
    drain();
    ASSERT_TRUE(popover.has_value()) << log.toStdString();
    EXPECT_GE(popover->geometry.height(), 500);
    EXPECT_GE(popover->geometry.top(), 24);
    // Pictures once the area stops changing between two looks (icons resolve in the background
    // and the figures follow each sample), or after a few seconds of live figures.
    // On a busy machine a window can be mapped before it is painted, so the picture must also
    // show what the test looks for next.
    const auto settledScreenshot = [&](const QRect& area,
                                       const std::function<bool(const QImage&)>& ready) {
        QImage previous;
        QImage desk;
        eventually(
            [&] {
                desk = desktop.screenshot(folder + "/desktop-root.png");
                const bool same = !previous.isNull() && desk.copy(area) == previous.copy(area);
                previous = desk;
                return same && ready(desk.copy(area));
            },
            30000);
        return desk;
    };
    const QImage desk = settledScreenshot(
        popover->geometry, [](const QImage& image) { return dividerRows(image).size() >= 2; });
    ASSERT_FALSE(desk.isNull());
    const QImage popoverImage = desk.copy(popover->geometry);
    popoverImage.save(folder + "/desktop-popover.png");
    // The popover's total reads the battery's 9.9 W, not the counters' 5.0 W: its figures, in
    // the popover's total font, are found in the header and the counters' are not.
    {
        const QFont totalFont = systemFont(14, QFont::Bold, FontDesign::display);
        const QRect header(0, 0, popoverImage.width(), popoverImage.height() * 2 / 5);
        const double machine = bestTextMatch(popoverImage, header, "9.9", totalFont);
        const double counted = bestTextMatch(popoverImage, header, "5.0", totalFont);
        EXPECT_GT(machine, 0.85) << "the popover's total does not read 9.9";
        EXPECT_GT(machine, counted + 0.1) << "9.9 matches " << machine << ", 5.0 " << counted;
    }
    // The tray and the popover together, as a user sees them.
    desk.copy(QRect(QPoint(popover->geometry.left() - 40, 0),
                    QPoint(1439, popover->geometry.bottom() + 20)))
        .save(folder + "/desktop-tray-and-popover.png");

    // "More Details" sits between the last two dividers of the action area.
    const auto dividers = dividerRows(popoverImage);
    ASSERT_GE(dividers.size(), 2u) << "dividers not found";

    // The Low Power Mode bar lies under the last divider, its switch at the right. Switched
    // outside the program, the platform profile turns the open popover's switch on at once,
    // without waiting for a sampling cycle.
    const QRect lowPowerSwitch(popoverImage.width() - 90, dividers.back() + 2, 80, 44);
    ASSERT_EQ(yellowPixels(popoverImage.copy(lowPowerSwitch)), 0);
    QElapsedTimer switching;
    laptop.setPlatformProfile("low-power");
    switching.start();
    QImage lowPowerImage;
    EXPECT_TRUE(eventually(
        [&] {
            lowPowerImage =
                desktop.screenshot(folder + "/desktop-root.png").copy(popover->geometry);
            return yellowPixels(lowPowerImage.copy(lowPowerSwitch)) > 20;
        },
        15000))
        << log.toStdString();
    const qint64 switchedMs = switching.elapsed();
    lowPowerImage.save(folder + "/desktop-popover-low-power.png");
    laptop.setPlatformProfile("balanced");
    EXPECT_TRUE(eventually(
        [&] {
            return yellowPixels(desktop.screenshot(folder + "/desktop-root.png")
                                    .copy(popover->geometry)
                                    .copy(lowPowerSwitch)) == 0;
        },
        15000));
    // The pointer rests on and moves over the TOP PROCESSES rows while samples arrive (one a
    // second with the popover open): the popover keeps its height, its rows never pile up.
    {
        const QRect rows(popover->geometry.left() + 40, popover->geometry.top() + 200, 200,
                         dividers.front() - 220);
        QElapsedTimer hovering;
        hovering.start();
        for (int step = 0; hovering.elapsed() < 8000; ++step) {
            const QPoint at(rows.left() + (step * 37) % rows.width(),
                            rows.top() + (step * 53) % std::max(1, rows.height()));
            run("xdotool",
                {"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())},
                desktop.display());
            QThread::msleep(step % 4 == 0 ? 900 : 250);
            const auto now = desktop.findWindow(
                pid, [](const QRect& r) { return r.width() == 340; }, 2000);
            ASSERT_TRUE(now.has_value()) << "the popover closed while hovered";
            ASSERT_EQ(now->geometry.height(), popover->geometry.height())
                << "the popover's height changed while the pointer was on its rows";
        }
        run("xdotool", {"mousemove", "--sync", "700", "600"}, desktop.display());
    }
    const int detailsY = (dividers[dividers.size() - 2] + dividers.back()) / 2;
    // The details window's first period starts the count of the older stored rows.
    const double beforeDetails = figures(pid).cpuSeconds;
    desktop.click(popover->geometry.topLeft() + QPoint(170, detailsY));
    const auto details = desktop.findWindow(
        pid, [](const QRect& r) { return r.width() >= 900; }, 15000);
    drain();
    ASSERT_TRUE(details.has_value()) << log.toStdString();
    EXPECT_FALSE(desktop.findWindow(
        pid, [](const QRect& r) { return r.width() == 340; }, 0));
    const QImage detailsImage =
        settledScreenshot(details->geometry, [](const QImage& image) {
            return brightCentre(image, QRect(image.width() - 130, 8, 130, 80)).has_value();
        }).copy(details->geometry);
    detailsImage.save(folder + "/desktop-details.png");

    // The header's settings button, the round bright symbol at the top right, opens the settings.
    const auto gear = brightCentre(detailsImage, QRect(detailsImage.width() - 130, 8, 130, 80));
    ASSERT_TRUE(gear.has_value()) << "settings button not found";

    // The period picker's last segment, 7 days, left of the settings button: the window then
    // reads and draws the whole stored week.
    {
        const QRect picker(gear->x() - 200, gear->y() - 16, 170, 32);
        desktop.click(details->geometry.topLeft() + *gear - QPoint(55, 0));
        QImage week;
        EXPECT_TRUE(eventually(
            [&] {
                week = desktop.screenshot(folder + "/desktop-root.png").copy(details->geometry);
                return week.copy(picker) != detailsImage.copy(picker);
            },
            15000))
            << "the period picker did not change";
        // Drawn once the week is counted and read: the program is quiet again, and the battery
        // chart's axis spans days, not an hour.
        const auto counted = settledStartUpSeconds(pid, drain, settledShare);
        ASSERT_TRUE(counted.has_value()) << "the details window never settled on 7 days";
        std::printf("[ e2e ] the details window's first periods, the stored week counted: %.2f s "
                    "of processor time\n",
                    *counted - beforeDetails);
        const QRect chart(0, 220, details->geometry.width(), 250);
        settledScreenshot(
            details->geometry,
            [&](const QImage& image) { return image.copy(chart) != detailsImage.copy(chart); })
            .copy(details->geometry)
            .save(folder + "/desktop-details-7d.png");
    }
    if (qEnvironmentVariableIsSet("VOLTARO_E2E_DETAILS_OPEN_SECONDS")) {
        printIdle("details window open on 7 days",
                  measureIdle(pid,
                              qEnvironmentVariable("VOLTARO_E2E_DETAILS_OPEN_SECONDS").toDouble(),
                              floorReader, twinPid()));
    }
    desktop.click(details->geometry.topLeft() + *gear);
    const auto settings = desktop.findWindow(
        pid, [](const QRect& r) { return r.width() == 380 && r.height() == 520; }, 15000);
    drain();
    ASSERT_TRUE(settings.has_value()) << log.toStdString();
    settledScreenshot(settings->geometry, [](const QImage&) { return true; })
        .copy(settings->geometry)
        .save(folder + "/desktop-settings.png");

    // A second start for the same user and display adds no second tray icon or sampler: it
    // asks the first to open its popover and ends.
    QProcess second;
    second.setProcessEnvironment(environment);
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(bundle + "/bin/Voltaro", {});
    ASSERT_TRUE(second.waitForStarted(10000));
    ASSERT_TRUE(second.waitForFinished(60000)) << "the second start kept running";
    const QByteArray secondLog = second.readAll();
    EXPECT_EQ(second.exitCode(), 0) << secondLog.toStdString();
    EXPECT_TRUE(secondLog.contains("already running")) << secondLog.toStdString();
    const auto handedPopover = desktop.findWindow(
        pid, [](const QRect& r) { return r.width() == 340; }, 15000);
    drain();
    EXPECT_TRUE(handedPopover.has_value()) << log.toStdString();
    int trayIcons = 0;
    for (const auto& window : desktop.visibleWindows(pid)) {
        const QRect& r = window.geometry;
        trayIcons += r.width() <= 32 && r.height() <= 32 && r.width() > 8 ? 1 : 0;
    }
    EXPECT_EQ(trayIcons, 1);

    // Every window closed again (popover, settings, details), as a user leaves the program in
    // the tray: what stays resident afterwards is what the week costs at idle. The popover holds
    // the pointer and the keyboard while it is open, so a user closes it first, with Escape; no
    // window manager's close request reaches a window behind it meanwhile. Each window is looked
    // at by the id it was found under: a search of the whole tree can miss a window while another
    // one is being destroyed.
    std::vector<Window> opened = {*details, *settings};
    if (handedPopover) {
        opened.push_back(*handedPopover);
        run("xdotool", {"key", "Escape"}, desktop.display());
        EXPECT_TRUE(eventually([&] { return !desktop.isViewable(handedPopover->id); }, 15000))
            << "Escape left the popover open";
    }
    const auto allClosed = [&] {
        return std::none_of(opened.begin(), opened.end(),
                            [&](const Window& w) { return desktop.isViewable(w.id); });
    };
    EXPECT_TRUE(eventually(
        [&] {
            for (const auto& window : opened) {
                if (desktop.isViewable(window.id)) {
                    askToClose(desktop.display(), window.id);
                }
            }
            return eventually(allClosed, 3000);
        },
        30000))
        << "a window stayed open";
    const auto expectOnlyTheIcon = [&](const char* when) {
        for (const auto& window : desktop.visibleWindows(pid)) {
            EXPECT_TRUE(window.geometry.width() <= 32 && window.geometry.height() <= 32)
                << "a window " << window.geometry.width() << "x" << window.geometry.height()
                << " was open " << when;
        }
    };
    expectOnlyTheIcon("after every window was closed");
    // The close's own work (freeing the week's charts and read caches, handing the pages back)
    // is not idle: the figures start once the program is quiet again, as after its start.
    EXPECT_TRUE(settledStartUpSeconds(pid, drain, settledShare).has_value())
        << "the program did not settle after its windows closed";
    const IdleFigures after = measureIdle(pid, idleSeconds, floorReader, twinPid());
    printIdle("details window (7 days) opened and closed", after);
    if (before.twin.cpu > 0 && after.twin.cpu > 0) {
        std::printf("[ e2e ] after closing against before, each over the twin in the same "
                    "seconds: %s (goal within 10 %%); resident since before: application %+.1f "
                    "MB, twin %+.1f MB\n",
                    qPrintable(ratio(after.app / after.twin.cpu, before.app / before.twin.cpu)),
                    after.residentMB - before.residentMB,
                    after.twin.residentMB - before.twin.residentMB);
    }
    if (agingStarts > 0) {
        ageAndMeasure(
            {agingStarts, churn, root + "/churn", floorReader, idleSeconds, pid, twinPid(),
             withFresh ? twinDesktop.get() : nullptr,
             appEnvironment(root, withFresh ? twinDesktop->display() : QString(), freshRoot),
             bundle + "/bin/Voltaro", settledShare},
            before, after, drain);
    }
    // The twin idled all along: one that ended by itself would have left its figures out.
    if (!override.isEmpty()) {
        EXPECT_EQ(twin.state(), QProcess::Running) << "the twin ended on its own";
    }
    uitest::stopProcess(twin, 10000);
    expectOnlyTheIcon("while the figures after closing were taken");

    // The stored snapshots hold the machine's total, the battery's 9.87 W (11.82 V at 835 mA),
    // not the counters' 5 W, and add up: rows, components and remainder make the total.
    stored = programSnapshots();
    ASSERT_FALSE(stored.empty());
    int withRows = 0;
    for (const auto& snapshot : stored) {
        EXPECT_NEAR(snapshot.totalDischargeW, FixtureLaptop::kDischargeW,
                    0.01 * FixtureLaptop::kDischargeW);
        ASSERT_TRUE(snapshot.powerContext.has_value());
        EXPECT_TRUE(snapshot.powerContext->onBatteryPower);
        double sum = snapshot.unattributedW;
        for (const auto& process : snapshot.processes) {
            EXPECT_GT(process.drainW, 0.0) << process.name;
            sum += process.drainW;
        }
        const auto& c = snapshot.components;
        sum += c.screenW + c.usbW + c.gpuW + c.aneW + c.ramW + c.pciW;
        EXPECT_NEAR(sum, snapshot.totalDischargeW, 1e-6 * snapshot.totalDischargeW + 1e-9)
            << "remainder " << snapshot.unattributedW << ", RAM " << c.ramW;
        withRows += snapshot.processes.empty() ? 0 : 1;
        ASSERT_TRUE(snapshot.batteryStatus.has_value());
        EXPECT_FALSE(snapshot.batteryStatus->isCharging);
    }
    EXPECT_GT(withRows, 0);

    // SIGTERM ends the program in order.
    laptop.stop();
    app.terminate();
    ASSERT_TRUE(app.waitForFinished(30000));
    drain();
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << log.toStdString();
    EXPECT_EQ(app.exitCode(), 0) << log.toStdString();
    // The terminal was told where the program is and where its history goes; a machine without
    // the helper is no error of the program.
    const std::string output = log.toStdString();
    EXPECT_NE(output.find("Voltaro is running: its icon is in the panel's system tray. Its "
                          "history is kept in " +
                          (dataFolder + "/battery_history.sqlite.").toStdString()),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("The helper "), std::string::npos) << output;
    EXPECT_EQ(output.find("[ERROR] [HelperInstaller] Helper registration failed"),
              std::string::npos)
        << output;
    // Nothing but the history (with its journal files) and the log is kept in the folder.
    const QStringList kept = QDir(dataFolder).entryList(QDir::Files | QDir::Hidden);
    for (const QString& name : kept) {
        EXPECT_TRUE(name.startsWith("battery_history.sqlite") || name == "runtime.log")
            << name.toStdString();
    }
    // Started again over the same week, as a user's every later start is: it counts from the
    // stored rows alone, and removes the copy of the aggregation an earlier build kept there.
    const QString leftover = dataFolder + "/aggregation_state.json";
    {
        QFile planted(leftover);
        ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
        planted.write("1 1\n{}");
    }
    {
        QProcess again;
        again.setProcessEnvironment(environment);
        again.setProcessChannelMode(QProcess::MergedChannels);
        again.start(bundle + "/bin/Voltaro", {});
        ASSERT_TRUE(again.waitForStarted(10000));
        QByteArray againLog;
        const auto againDrain = [&] { againLog += again.readAll(); };
        const auto againStartUp =
            settledStartUpSeconds(again.processId(), againDrain, settledShare);
        uitest::stopProcess(again, 10000);
        againDrain();
        ASSERT_TRUE(againStartUp.has_value()) << againLog.toStdString();
        EXPECT_FALSE(QFileInfo::exists(leftover));
        std::printf("[ e2e ] start-up over the week once more: %.2f s of processor time (first "
                    "start: %.2f s; empty history: %.2f s)\n",
                    *againStartUp, *weekStartUp, emptyStartUp.value_or(-1.0));
        if (!override.isEmpty() && emptyStartUp) {
            std::printf("[ e2e ] later start-ups over the week: %.2f s of processor time, %.1f× "
                        "an empty history's\n",
                        *againStartUp, *againStartUp / std::max(*emptyStartUp, 0.01));
        }
    }
    std::printf("[ e2e ] popover on screen %lld ms after the click\n",
                static_cast<long long>(openedMs));
    std::printf("[ e2e ] low-power switch on screen %lld ms after the profile changed\n",
                static_cast<long long>(switchedMs));
}

// The pids of a process's children, by /proc/PID/task/PID/children.
std::vector<qint64> childrenOf(qint64 pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                       "/children");
    std::vector<qint64> children;
    for (qint64 child = 0; file >> child;) {
        children.push_back(child);
    }
    return children;
}

// A process's name and state letter from /proc/PID/stat; an empty name once it is gone.
std::pair<std::string, char> nameAndState(qint64 pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= text.size()) {
        return {};
    }
    return {text.substr(open + 1, close - open - 1), text[close + 2]};
}

// Gone, or a zombie nobody reaps (the program, the namespace's first process, does not).
bool hasEnded(qint64 pid) {
    const auto [name, state] = nameAndState(pid);
    return name.empty() || state == 'Z' || state == 'X';
}

// The horizontal lines of `now` that `before` lacks, across most of [left, right): the outline
// the popover draws around the hovered row.
std::vector<int> newLines(const QImage& before, const QImage& now, int left, int right) {
    std::vector<int> lines;
    const auto isLine = [&](const QImage& image, int y) {
        int lighter = 0;
        for (int x = left; x < right; ++x) {
            const int g = qGray(image.pixel(x, y));
            lighter += g > qGray(image.pixel(x, y - 1)) + 3 && g > qGray(image.pixel(x, y + 1)) + 3
                           ? 1
                           : 0;
        }
        return lighter * 10 >= (right - left) * 9;
    };
    for (int y = 1; y + 1 < now.height(); ++y) {
        if (isLine(now, y) && !isLine(before, y)) {
            lines.push_back(y);
        }
    }
    return lines;
}

// Six busy processes of the test's own (copies of the shell, named burn-1 … burn-6, all on one
// processor, burn-1 at a higher priority than the rest so it leads the list) and the program,
// in a PID namespace with its own /proc: the program sees, and its × can end, nothing but them.
// The pointer is moved onto the first row's ×, then burn-1 is stopped: it leaves the list and
// another row slides under the still pointer. A click there ends nothing; after the pointer
// moves by one pixel a click ends the row then under it, and only that one.
TEST(AppEndToEnd, StillPointerOverReorderedRowsEndsOnlyTheRowItLastMovedOver) {
    for (const char* tool :
         {"Xvfb", "trayer", "xdotool", "xwininfo", "import", "unshare", "taskset", "nice"}) {
        if (!haveTool(tool)) {
            GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
        }
    }
    if (QProcess::execute("unshare", {"--pid", "--fork", "--mount-proc", "true"}) != 0) {
        GTEST_SKIP() << "this machine does not allow a PID namespace with its own /proc";
    }
    const QString binary = buildDir() + "/bin/Voltaro";
    if (!QFile::exists(binary)) {
        GTEST_SKIP() << "the application is not built: " << binary.toStdString();
    }
    QElapsedTimer wall;
    wall.start();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString root = dir.path();
    FixtureLaptop laptop(root);
    ASSERT_FALSE(laptop.truth().isEmpty());
    layOutBundle(root, binary);
    if (HasFatalFailure()) {
        return;
    }
    const QString burners = root + "/burners";
    ASSERT_TRUE(QDir().mkpath(burners));
    for (int i = 1; i <= 6; ++i) {
        const QString copy = burners + QStringLiteral("/burn-%1").arg(i);
        ASSERT_TRUE(QFile::copy("/bin/sh", copy));
        QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    Desktop desktop;
    const QString desktopError = desktop.start();
    ASSERT_TRUE(desktopError.isEmpty()) << desktopError.toStdString();

    // All six share one processor, the last this test may use, so together they take one core.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    int core = CPU_SETSIZE - 1;
    while (core > 0 && !CPU_ISSET(core, &allowed)) {
        --core;
    }
    // The shell starts the six and becomes the program: the namespace's first process.
    const QString script =
        QStringLiteral("cd \"$1\" || exit 1\n"
                       "taskset -c \"$3\" nice -n 0 ./burn-1 -c 'while :; do :; done' &\n"
                       "for i in 2 3 4 5 6; do\n"
                       "  taskset -c \"$3\" nice -n 3 ./burn-$i -c 'while :; do :; done' &\n"
                       "done\n"
                       "exec \"$2\"\n");
    QProcess app;
    app.setProcessEnvironment(appEnvironment(root, desktop.display()));
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start("unshare", {"--pid", "--fork", "--mount-proc", "--kill-child", "sh", "-c", script,
                          "sh", burners, root + "/bundle/bin/Voltaro", QString::number(core)});
    ASSERT_TRUE(app.waitForStarted(10000));
    QByteArray log;
    const auto drain = [&] { log += app.readAll(); };
    // Ends the namespace on any exit: unshare, killed, kills its first process, and the kernel
    // every other process of the namespace with it.
    const auto endAll = qScopeGuard([&] {
        app.kill();
        app.waitForFinished(30000);
    });

    // The six as this machine numbers them, found as children of the program, itself the child
    // of unshare; matched by name, so nothing else is ever signalled.
    std::map<int, qint64> burner;
    ASSERT_TRUE(eventually(
        [&] {
            burner.clear();
            for (const qint64 program : childrenOf(app.processId())) {
                for (const qint64 child : childrenOf(program)) {
                    const std::string name = nameAndState(child).first;
                    if (name.size() == 6 && name.rfind("burn-", 0) == 0) {
                        burner[name[5] - '0'] = child;
                    }
                }
            }
            return burner.size() == 6;
        },
        30000))
        << "the six busy processes did not start";

    // Inside the namespace the program is process 1, which its windows name.
    constexpr qint64 kProgram = 1;
    const auto icon = desktop.findWindow(
        kProgram,
        [](const QRect& r) { return r.width() <= 32 && r.height() <= 32 && r.width() > 8; }, 60000);
    drain();
    ASSERT_TRUE(icon.has_value()) << "no tray icon; program output:\n" << log.toStdString();
    desktop.click(icon->geometry.center());
    const auto popover = desktop.findWindow(
        kProgram, [](const QRect& r) { return r.width() == 340; }, 30000);
    drain();
    ASSERT_TRUE(popover.has_value()) << log.toStdString();
    const QRect& area = popover->geometry;
    const auto shot = [&] { return desktop.screenshot(root + "/desktop.png").copy(area); };
    const QFont nameFont = systemFont(12, QFont::DemiBold, FontDesign::display);
    // Which busy process a row names: the best match of the six names, when it is a clear one.
    const auto rowNames = [&](const QImage& image, const QRect& row) {
        int best = 0;
        double bestScore = 0;
        double second = 0;
        for (int i = 1; i <= 6; ++i) {
            const double score =
                bestTextMatch(image, row, QStringLiteral("burn-%1").arg(i), nameFont);
            if (score > bestScore) {
                second = bestScore;
                bestScore = score;
                best = i;
            } else {
                second = std::max(second, score);
            }
        }
        return bestScore > 0.7 && bestScore > second + 0.03 ? best : 0;
    };
    // The hovered row's outline, with the pointer at `y` of the popover (empty when none).
    const auto hoveredRow = [&](int y) -> std::optional<QRect> {
        run("xdotool", {"mousemove", "--sync", "700", "600"}, desktop.display());
        const QImage before = shot();
        run("xdotool",
            {"mousemove", "--sync", QString::number(area.left() + 120),
             QString::number(area.top() + y)},
            desktop.display());
        std::optional<QRect> row;
        eventually(
            [&] {
                const auto lines = newLines(before, shot(), 40, area.width() - 40);
                if (lines.size() >= 2 && lines.front() < y && lines.back() > y) {
                    row = QRect(0, lines.front(), area.width(), lines.back() - lines.front() + 1);
                }
                return row.has_value();
            },
            1500);
        return row;
    };
    // Rows lead with burn-1 once the program has sampled them a few times.
    std::optional<QRect> first;
    ASSERT_TRUE(eventually(
        [&] {
            for (int y = 180; y < area.height() - 120 && !first; y += 16) {
                first = hoveredRow(y);
            }
            if (!first) {
                return false;
            }
            // Climb while there is a row above.
            while (const auto above = hoveredRow(first->top() - first->height() / 2)) {
                first = above;
            }
            const bool leads = rowNames(shot(), *first) == 1;
            if (!leads) {
                first.reset();
            }
            return leads;
        },
        60000))
        << "burn-1 never led the list; program output:\n"
        << (drain(), log.toStdString());

    // The pointer onto the first row's × (at the row's right, inside its 6 px margin), moving
    // over it as a hand would.
    int crossX = 0;
    {
        // The × is the rightmost light mark of the row; its centre is the centre of that mark.
        const QImage image = shot();
        QDir().mkpath(buildDir() + "/ui-screenshots");
        image.save(buildDir() + "/ui-screenshots/desktop-still-pointer-row.png");
        const auto light = [&](int x) {
            for (int y = first->top() + 3; y < first->bottom() - 2; ++y) {
                if (qGray(image.pixel(x, y)) > 100) {
                    return true;
                }
            }
            return false;
        };
        int right = image.width() - 2;
        while (right > image.width() / 2 && !light(right)) {
            --right;
        }
        int left = right;
        while (left > right - 16 && light(left - 1)) {
            --left;
        }
        crossX = right > image.width() / 2 ? (left + right) / 2 : 0;
    }
    ASSERT_GT(crossX, 0) << "the hovered row's right edge was not found; row at " << first->top()
                         << ".." << first->bottom();
    const QPoint onCross(area.left() + crossX, area.top() + first->center().y());
    run("xdotool",
        {"mousemove", "--sync", QString::number(onCross.x() - 3), QString::number(onCross.y())},
        desktop.display());
    run("xdotool",
        {"mousemove", "--sync", QString::number(onCross.x()), QString::number(onCross.y())},
        desktop.display());

    // burn-1 stops: it leaves the list and another row slides under the still pointer.
    ASSERT_EQ(nameAndState(burner[1]).first, "burn-1");
    ASSERT_EQ(::kill(static_cast<pid_t>(burner[1]), SIGSTOP), 0);
    int under = 0;
    EXPECT_TRUE(eventually(
        [&] {
            const int named = rowNames(shot(), *first);
            under = named != 1 ? named : 0;
            return under != 0;
        },
        30000))
        << "the first row still names burn-1";
    ASSERT_NE(under, 0);

    // A click without moving ends nothing.
    run("xdotool", {"click", "1"}, desktop.display());
    QElapsedTimer settle;
    settle.start();
    // A negative: long enough for a terminate request to have been sent and answered.
    eventually([&] { return settle.elapsed() > 4000; }, 6000);
    for (const auto& [which, pid] : burner) {
        EXPECT_FALSE(hasEnded(pid)) << "burn-" << which << " ended on a click the pointer made "
                                    << "over a row that had slid under it";
    }
    const int target = rowNames(shot(), *first);
    ASSERT_TRUE(target >= 2) << "no busy process's row is under the pointer";

    // The pointer moves one pixel, and the click ends the row under it, and nothing else.
    run("xdotool", {"mousemove_relative", "--sync", "1", "0"}, desktop.display());
    run("xdotool", {"click", "1"}, desktop.display());
    EXPECT_TRUE(eventually([&] { return hasEnded(burner[target]); }, 30000))
        << "burn-" << target << " under the moved pointer did not end";
    for (const auto& [which, pid] : burner) {
        if (which != target) {
            EXPECT_FALSE(hasEnded(pid)) << "burn-" << which << " ended";
        }
    }
    ::kill(static_cast<pid_t>(burner[1]), SIGCONT);
    drain();
    std::printf("[ e2e ] still-pointer clicks: %.1f s\n", wall.elapsed() / 1000.0);
}

} // namespace
} // namespace voltaro
