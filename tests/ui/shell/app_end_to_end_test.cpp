// The built program on a real X desktop: Xvfb with trayer as the tray host, a fixture laptop (a
// battery that discharges and power counters) instead of this machine's, and no helper. It starts
// bin/Voltaro from a bundle layout, clicks its tray icon, opens the details window from the
// popover, checks the history database and quits the program with SIGTERM. Screenshots go to
// <build>/ui-screenshots/desktop-*.png.
//
// VOLTARO_E2E_APP names another Voltaro binary (a release build, for the figures) and
// VOLTARO_E2E_IDLE_SECONDS how long the idle CPU use is measured (default 5).

#include "store/sqlite_snapshot_store.h"
#include "ui/components/app_typeface.h"
#include "ui/support/ui_test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolTip>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <unistd.h>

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

// A laptop under <root>: a battery in class/power_supply that discharges at a steady 9.87 W
// while the test runs, on battery power, and RAPL counters in class/powercap that count about
// 5 W of it (4.4 W in the cores, 0.6 W in the graphics), so processes get their share of the
// counted power and the rest of the machine is the remainder. Core and graphics zones only, as on
// many laptops (no DRAM zone). A thread of its own keeps the files current, so the counters
// follow the clock even while the test waits on a tool.
class FixtureLaptop {
public:
    static constexpr double kDischargeW = 9.87;
    static constexpr double kCountedW = 5.0;

    explicit FixtureLaptop(const QString& sysRoot)
        : folder_(sysRoot + "/class/power_supply/BAT0"), mains_(sysRoot + "/class/power_supply/AC"),
          powercap_(sysRoot + "/class/powercap"), acpi_(sysRoot + "/firmware/acpi") {
        QDir().mkpath(acpi_);
        writeFile(acpi_ + "/platform_profile_choices", "low-power balanced performance\n");
        setPlatformProfile("balanced");
        QDir().mkpath(folder_);
        QDir().mkpath(mains_);
        for (const auto& [zone, name] : zones_) {
            QDir().mkpath(powercap_ + "/" + zone);
            writeFile(powercap_ + "/" + zone + "/name", name + "\n");
            writeFile(powercap_ + "/" + zone + "/max_energy_range_uj", "262143328850\n");
        }
        const std::pair<const char*, QByteArray> fixed[] = {
            {"type", "Battery"},
            {"present", "1"},
            {"technology", "Li-ion"},
            {"model_name", "Fixture 57Wh"},
            {"serial_number", "E2E-0001"},
            {"cycle_count", "142"},
            {"voltage_min_design", "11400000"},
            {"energy_full_design", "57000000"},
            {"energy_full", "52440000"},
            {"status", "Discharging"},
            {"power_now", "9870000"},
            {"voltage_now", "11820000"},
        };
        for (const auto& [name, value] : fixed) {
            writeFile(folder_ + "/" + name, value + "\n");
        }
        writeFile(mains_ + "/type", "Mains\n");
        writeFile(mains_ + "/online", "0\n");
        step();
        writer_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            while (!stopping_) {
                stopped_.wait_for(lock, std::chrono::milliseconds(100));
                step();
            }
        });
    }
    ~FixtureLaptop() { stop(); }
    FixtureLaptop(const FixtureLaptop&) = delete;
    FixtureLaptop& operator=(const FixtureLaptop&) = delete;

    // The firmware's power profile, switched as power-profiles-daemon or a hot key would.
    void setPlatformProfile(const QByteArray& profile) {
        writeFile(acpi_ + "/platform_profile", profile + "\n");
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stopped_.notify_all();
        if (writer_.joinable()) {
            writer_.join();
        }
    }

private:
    // The battery's energy and the counters as they stand now.
    void step() {
        const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        const double energyUWh = 39850000 - kDischargeW * 1e6 * seconds / 3600.0;
        const double level = energyUWh / 52440000.0 * 100.0;
        writeFile(folder_ + "/energy_now", QByteArray::number(std::llround(energyUWh)) + "\n");
        writeFile(folder_ + "/capacity", QByteArray::number(std::llround(level)) + "\n");
        const double watts[] = {4.4, 0.6};
        const double baseUJ[] = {1.0e9, 2.0e8};
        for (std::size_t i = 0; i < zones_.size(); ++i) {
            writeFile(powercap_ + "/" + zones_[i].first + "/energy_uj",
                      QByteArray::number(std::llround(baseUJ[i] + watts[i] * 1e6 * seconds)) +
                          "\n");
        }
    }

    using Clock = std::chrono::steady_clock;
    const std::vector<std::pair<QString, QByteArray>> zones_{{"intel-rapl:0:0", "core"},
                                                             {"intel-rapl:0:1", "uncore"}};
    QString folder_;
    QString mains_;
    QString powercap_;
    QString acpi_;
    const Clock::time_point start_ = Clock::now();
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::thread writer_;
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
};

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
    return result;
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
    FixtureLaptop laptop(root + "/sys");

    // The bundle layout: bin/Voltaro beside share/voltaro/Info.json, with a helper label of its
    // own, so no helper of this machine is reached.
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
    for (const char* folder : {"home", "config", "data-home", "cache", "run", "shared"}) {
        ASSERT_TRUE(QDir().mkpath(root + "/" + folder));
    }
    QFile::setPermissions(root + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    Desktop desktop;
    const QString desktopError = desktop.start();
    ASSERT_TRUE(desktopError.isEmpty()) << desktopError.toStdString();

    QProcess app;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", desktop.display());
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("HOME", root + "/home");
    environment.insert("XDG_CONFIG_HOME", root + "/config");
    environment.insert("XDG_DATA_HOME", root + "/data-home");
    environment.insert("XDG_CACHE_HOME", root + "/cache");
    environment.insert("XDG_RUNTIME_DIR", root + "/run");
    environment.insert("VOLTARO_SYSFS_ROOT", root + "/sys");
    environment.insert("VOLTARO_DATA_ROOT", root + "/shared");
    environment.insert("VTR_LOG_LEVEL", "info");
    environment.insert("ASAN_OPTIONS", "detect_leaks=0");
    environment.remove("VTR_DISABLE_DIRECT_DOWNLOAD_UPDATER");
    app.setProcessEnvironment(environment);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(bundle + "/bin/Voltaro", {});
    ASSERT_TRUE(app.waitForStarted(10000));
    const qint64 pid = app.processId();
    QByteArray log;
    const auto drain = [&] { log += app.readAll(); };

    // The tray icon: a small window of the program inside the panel at the top right.
    const auto icon = desktop.findWindow(
        pid, [](const QRect& r) { return r.width() <= 32 && r.height() <= 32 && r.width() > 8; },
        30000);
    drain();
    ASSERT_TRUE(icon.has_value()) << "no tray icon; program output:\n" << log.toStdString();
    EXPECT_GT(icon->geometry.x(), 1440 - 200);
    EXPECT_LT(icon->geometry.y(), 24);

    // The first snapshot reaches the history database.
    const std::string database = (root + "/shared/Voltaro/battery_history.sqlite").toStdString();
    std::vector<DrainSnapshot> stored;
    eventually(
        [&] {
            if (!QFile::exists(QString::fromStdString(database))) {
                return false;
            }
            try {
                SQLiteSnapshotStore store(database, SQLiteSnapshotStore::Mode::readOnly);
                stored = store.fetchLatest(50);
            } catch (const std::exception&) {
                return false;
            }
            return !stored.empty();
        },
        60000);
    drain();
    ASSERT_FALSE(stored.empty()) << log.toStdString();

    // Idle: no window open.
    const double idleSeconds = qEnvironmentVariableIsSet("VOLTARO_E2E_IDLE_SECONDS")
                                   ? qEnvironmentVariable("VOLTARO_E2E_IDLE_SECONDS").toDouble()
                                   : 5.0;
    const ProcessFigures before = figures(pid);
    QElapsedTimer idle;
    idle.start();
    eventually([&] { return idle.elapsed() >= idleSeconds * 1000; },
               static_cast<int>(idleSeconds * 1000) + 5000);
    const ProcessFigures after = figures(pid);
    const double idleCPU = (after.cpuSeconds - before.cpuSeconds) / (idle.elapsed() / 1000.0);
    std::printf("[ e2e ] idle over %.0f s: CPU %.2f %% of one core, resident %.1f MB\n",
                idle.elapsed() / 1000.0, idleCPU * 100, after.residentMB);

    const QString folder = buildDir() + "/ui-screenshots";
    QDir().mkpath(folder);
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
    const int detailsY = (dividers[dividers.size() - 2] + dividers.back()) / 2;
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

    // The stored snapshots hold the machine's total, the battery's 9.87 W (11.82 V at 835 mA),
    // not the counters' 5 W, and add up: rows, components and remainder make the total.
    SQLiteSnapshotStore store(database, SQLiteSnapshotStore::Mode::readOnly);
    stored = store.fetchLatest(50);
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
    std::printf("[ e2e ] popover on screen %lld ms after the click\n",
                static_cast<long long>(openedMs));
    std::printf("[ e2e ] low-power switch on screen %lld ms after the profile changed\n",
                static_cast<long long>(switchedMs));
}

} // namespace
} // namespace voltaro
