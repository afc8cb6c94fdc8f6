// Each details period's energies against the truth of a generated history, read back through the
// real history database, the view model's start-up replay, the merge and the pipeline.

#include "view_model_test_support.h"

#include "core/text.h"
#include "sampling/shared_snapshot_history.h"
#include "store/sqlite_snapshot_store.h"
#include "viewmodel/details_read_model_window.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace voltaro::testing {
namespace {

const std::vector<GraphPeriodSpec> kPeriods = {
    {"1h", 3600, 120}, {"8h", 28800, 90}, {"24h", 86400, 60}, {"7d", 604800, 40}};
const std::vector<std::string> kApps = {"Compiler", "Browser", "Burst"};

// A number in [0, 1) fixed by its arguments.
double noise(std::uint64_t a, std::uint64_t b) {
    std::uint64_t z = a * 0x9E3779B97F4A7C15ULL + b * 0xBF58476D1CE4E5B9ULL + 0x94D049BB133111EBULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) / 9007199254740992.0;
}

// A reading of a 5-15 W load: a compiler that wavers from second to second, a browser, and a
// program that runs in bursts of a few tens of seconds to a few minutes and then stops.
DrainSnapshot reading(double unixSeconds) {
    const auto second = static_cast<std::uint64_t>(unixSeconds);
    const bool burst = noise(second / 45, 7) < 0.4;
    const double watts[] = {1.0 + 4.0 * noise(second, 1), 0.5 + 1.5 * noise(second, 2),
                            burst ? 3.0 + 3.0 * noise(second, 3) : 0.05};
    DrainSnapshot s;
    s.timestamp = Date::fromUnixSeconds(unixSeconds);
    s.unattributedW = 2.5 + noise(second, 4);
    s.totalDischargeW = s.unattributedW;
    for (std::size_t k = 0; k < kApps.size(); ++k) {
        ProcessDrain p;
        p.pid = 100 + static_cast<std::int64_t>(k);
        p.name = "/usr/bin/" + kApps[k];
        p.displayName = kApps[k];
        p.canonicalName = kApps[k];
        // Read without a collector key, as older rows were: grouped by name.
        p.processGroupKey = text::lowercased(kApps[k]);
        p.drainW = watts[k];
        p.energyShare = watts[k] / 15.0;
        s.processes.push_back(p);
        s.totalDischargeW += watts[k];
    }
    s.powerContext = PowerUsageContext{true, 80.0};
    return s;
}

// Readings every 5 s over stretches of time (seconds before `end`, oldest first).
std::vector<DrainSnapshot> history(double end, std::vector<std::pair<double, double>> stretches) {
    std::vector<DrainSnapshot> rows;
    for (const auto& [from, to] : stretches) {
        for (double t = from; t >= to - 1e-9; t -= 5.0) {
            rows.push_back(reading(end - t));
        }
    }
    return rows;
}

struct Energies {
    double totalWh = 0.0;
    std::map<std::string, double> byApp;
};

// What was measured within the period: each interval at the mean of its two ends, a gap counting
// at most its last minute, the part of it inside the period.
Energies truth(const std::vector<DrainSnapshot>& rows, double periodSeconds) {
    Energies e;
    const double end = rows.back().timestamp.unixSeconds();
    const double start = end - periodSeconds;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const double b = rows[i].timestamp.unixSeconds();
        const double counted = std::min(60.0, b - rows[i - 1].timestamp.unixSeconds());
        const double inside = std::max(0.0, std::min(counted, b - start)) / 3600.0;
        e.totalWh += inside * (rows[i - 1].totalDischargeW + rows[i].totalDischargeW) / 2.0;
        for (std::size_t k = 0; k < kApps.size(); ++k) {
            e.byApp[kApps[k]] +=
                inside * (rows[i - 1].processes[k].drainW + rows[i].processes[k].drainW) / 2.0;
        }
    }
    return e;
}

class PeriodEnergyTest : public ViewModelTest {
protected:
    PeriodEnergyTest() {
        char pattern[] = "/tmp/voltaro-period-energy-XXXXXX";
        folder_ = ::mkdtemp(pattern);
    }
    ~PeriodEnergyTest() override {
        viewModel_.reset();
        drain();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // A fresh database holding the rows, read by the history reader the program uses.
    std::shared_ptr<SnapshotHistoryReading> storedHistory(const std::vector<DrainSnapshot>& rows,
                                                          const std::string& name) {
        const std::string path = folder_ + "/" + name + ".sqlite";
        SQLiteSnapshotStore store(path, SQLiteSnapshotStore::Mode::readWriteCreate);
        for (std::size_t i = 0; i < rows.size(); i += 1000) {
            const auto count = std::min<std::size_t>(1000, rows.size() - i);
            for (const auto& result : store.insertGroup(std::span(rows).subspan(i, count))) {
                EXPECT_FALSE(result.error) << *result.error;
            }
        }
        return std::make_shared<SharedSnapshotHistoryReading>(
            std::make_shared<SharedSnapshotHistory>(path, clock_));
    }

    // The program starts over the stored history: a fresh aggregation, the real pipeline, and a
    // first sample that repeats the newest stored reading.
    void startOver(BatteryMenuViewModelDependencies deps, const DrainSnapshot& newest) {
        store_ = std::make_shared<FrontendAggregationStore>();
        deps.frontendAggregationStore = store_;
        realPipeline_ = true;
        viewModel_ = BatteryMenuViewModel::create(deps);
        SamplingOutput live;
        live.snapshot = newest;
        live.liveSurfaceState.currentSystemTotalW = newest.totalDischargeW;
        sampling_->queueOutput(live);
        vm().start();
    }

    std::vector<DetailsPipelineOutput> everyPeriod() {
        std::vector<DetailsPipelineOutput> outputs;
        for (const auto& period : kPeriods) {
            std::optional<DetailsPipelineOutput> result;
            vm().loadDetailsReadModel(period,
                                      [&](DetailsPipelineOutput output) { result = output; });
            drain();
            EXPECT_TRUE(result) << period.label;
            outputs.push_back(result.value_or(DetailsPipelineOutput{}));
        }
        return outputs;
    }

    std::string folder_;
};

TEST_F(PeriodEnergyTest, EveryPeriodCountsEveryStoredSecondOnceWithOrWithoutARestart) {
    const double hour = 3600.0;
    struct Case {
        const char* what;
        std::vector<std::pair<double, double>> stretches;
    };
    const Case cases[] = {
        {"4 hours", {{4 * hour, 0}}},
        {"3 hours, a suspended night of 8, 1 hour", {{12 * hour, 9 * hour}, {hour, 0}}},
        {"6 hours, a suspended night, 1 hour", {{15 * hour, 9 * hour}, {hour, 0}}},
        {"13 minutes", {{780, 0}}},
        {"2.5 hours", {{2.5 * hour, 0}}},
    };
    int database = 0;
    for (const auto& c : cases) {
        for (const bool restart : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (restart ? ", after a restart" : ", running"));
            viewModel_.reset();
            drain();
            // The newest row is the first live sample's time, at an odd offset to every bucket.
            const double end = clock_.now().unixSeconds();
            const auto rows = history(end, c.stretches);
            auto deps = dependencies();
            deps.sharedSnapshotHistory = storedHistory(rows, std::to_string(database++));
            ASSERT_FALSE(HasFailure());
            store_ = std::make_shared<FrontendAggregationStore>();
            deps.frontendAggregationStore = store_;
            realPipeline_ = true;
            viewModel_ = BatteryMenuViewModel::create(deps);
            if (restart) {
                // The program starts over the stored history: it replays the newest rows, and its
                // first sample repeats the newest reading.
                SamplingOutput live;
                live.snapshot = rows.back();
                live.liveSurfaceState.currentSystemTotalW = rows.back().totalDischargeW;
                sampling_->queueOutput(live);
                vm().start();
                drain();
            } else {
                // The program has run since the history began: every reading went through it.
                for (const auto& row : rows) {
                    store_->ingest(row);
                }
            }

            const auto outputs = everyPeriod();
            std::vector<Energies> shown;
            for (std::size_t k = 0; k < kPeriods.size(); ++k) {
                SCOPED_TRACE(kPeriods[k].label);
                const auto& output = outputs[k];
                const Energies expected = truth(rows, kPeriods[k].seconds);
                Energies got;
                got.totalWh = output.energySummary.totalWh;
                for (const auto& group : output.processGroups) {
                    got.byApp[group.canonicalName] = group.totalEnergyWh;
                }
                EXPECT_NEAR(got.totalWh, expected.totalWh, expected.totalWh * 0.02);
                for (const auto& app : kApps) {
                    EXPECT_NEAR(got.byApp[app], expected.byApp.at(app),
                                expected.byApp.at(app) * 0.02)
                        << app;
                }
                shown.push_back(got);
            }
            // A longer period of the same history never shows less.
            for (std::size_t k = 1; k < kPeriods.size(); ++k) {
                SCOPED_TRACE(kPeriods[k].label);
                EXPECT_GE(shown[k].totalWh, shown[k - 1].totalWh * (1 - 1e-9));
                for (const auto& app : kApps) {
                    EXPECT_GE(shown[k].byApp[app], shown[k - 1].byApp[app] * (1 - 1e-9)) << app;
                }
            }
        }
    }
}

// Every chart point of an output, with where it comes from.
std::vector<std::pair<std::string, Date>> pointTimes(const DetailsPipelineOutput& output) {
    std::vector<std::pair<std::string, Date>> times;
    const auto add = [&](const char* what, const std::vector<ChartPoint>& points) {
        for (const auto& point : points) {
            times.emplace_back(what, point.timestamp);
        }
    };
    add("system power", output.systemPowerPoints);
    add("process power", output.processPowerPoints);
    add("component power", output.componentPowerPoints);
    add("unattributed power", output.unattributedPowerPoints);
    add("battery level", output.batteryLevelPoints);
    for (const auto& series : output.appPowerSeries) {
        add("application power", series.points);
    }
    for (const auto& series : output.appEnergySeries) {
        add("application energy", series.points);
    }
    return times;
}

TEST_F(PeriodEnergyTest, AddingAReadingNeverLowersAnEnergyNorDrawsOutsideTheReadings) {
    // Half an hour of a bursty program, read every 5 s from 0.2 s past a whole 30 s: a new
    // one-hour bucket then begins 0.2 s before its first reading's interval ends.
    const double end = 1'000'000'000.2 + 1800.0;
    const auto rows = history(end, {{1800.0, 0.0}});
    std::vector<Energies> last(kPeriods.size());
    for (std::size_t n = 1; n <= rows.size(); ++n) {
        const std::vector<DrainSnapshot> prefix(rows.begin(),
                                                rows.begin() + static_cast<std::ptrdiff_t>(n));
        FrontendAggregationStore store;
        store.reset(prefix);
        for (std::size_t k = 0; k < kPeriods.size(); ++k) {
            const auto& period = kPeriods[k];
            SCOPED_TRACE(period.label + " over " + std::to_string(n) + " readings");
            // The database's window read: the rows of the period, every stride-th of them.
            const auto stride =
                std::max<std::size_t>(1, n / static_cast<std::size_t>(period.graphMaxPoints));
            std::vector<DrainSnapshot> stored;
            for (std::size_t i = 0; i < n; i += stride) {
                stored.push_back(prefix[i]);
            }
            auto window =
                mergedDetailsWindow(store.syntheticBuckets(period, prefix.back()), stored);
            const auto output =
                DetailsDataPipeline::rebuild(window.snapshots, window.coveredSeconds, prefix.back(),
                                             period.seconds, period.graphMaxPoints);
            Energies got;
            got.totalWh = output.energySummary.totalWh;
            for (const auto& group : output.processGroups) {
                got.byApp[group.canonicalName] = group.totalEnergyWh;
            }
            EXPECT_GE(got.totalWh, last[k].totalWh * (1 - 1e-9));
            for (const auto& app : kApps) {
                EXPECT_GE(got.byApp[app], last[k].byApp[app] * (1 - 1e-9)) << app;
            }
            for (const auto& [what, time] : pointTimes(output)) {
                EXPECT_GE(time, prefix.front().timestamp) << what;
                EXPECT_LE(time, prefix.back().timestamp) << what;
            }
            last[k] = got;
        }
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
    // And the whole history is counted.
    const Energies expected = truth(rows, 3600.0);
    for (const auto& energies : last) {
        EXPECT_NEAR(energies.totalWh, expected.totalWh, expected.totalWh * 0.02);
    }
}

// A week as a user's history holds it: readings every 45 s on some days and every 150 s (gaps
// of which only the last minute counts) on others, a suspended night, and the last two hours
// every 5 s. Rows of one name in different groups, rows
// with and without source flags, a row under its own process key, and a hidden drain read twice
// in one snapshot.
std::vector<DrainSnapshot> mixedWeek(double end) {
    std::vector<DrainSnapshot> rows;
    const double start = end - 7 * 86400.0 + 600.0;
    double t = start;
    std::uint64_t n = 0;
    while (t <= end) {
        const double age = end - t;
        const auto day = static_cast<int>((t - start) / 86400.0);
        DrainSnapshot s;
        s.timestamp = Date::fromUnixSeconds(t);
        s.unattributedW = 1.0 + noise(n, 1);
        s.components.cpuW = 2.0 + noise(n, 2);
        s.components.screenW = 1.5;
        s.powerContext = PowerUsageContext{day % 2 == 0, 90.0 - 10.0 * noise(n, 3)};
        const auto add = [&](std::int64_t pid, const char* name, const char* display,
                             std::optional<std::string> canonical, std::string key, double w,
                             std::vector<std::string> flags) {
            ProcessDrain p;
            p.pid = pid;
            p.parentPID = 1;
            p.name = name;
            p.displayName = display;
            p.canonicalName = std::move(canonical);
            p.processGroupKey = std::move(key);
            if (pid % 3 == 0) {
                p.bundleID = std::string("org.example.") + display;
            }
            p.drainW = w;
            p.energyShare = w / 20.0;
            p.sourceFlags = std::move(flags);
            s.processes.push_back(std::move(p));
        };
        add(200, "/usr/bin/python3", "python3", "python3", "program:/usr/bin/python3",
            0.5 + noise(n, 4), {"package"});
        add(201, "/usr/bin/python3", "python3", "python3", "application:org.example.Notebook",
            0.8 * noise(n, 5), {"package", "resource_model"});
        add(202, "/usr/bin/python3", "python3", "python3", "application:org.example.Notebook",
            0.3 * noise(n, 6), {});
        add(303, "/usr/lib/firefox/firefox", "Firefox", "Firefox", "application:firefox",
            1.5 * noise(n, 7), {"package"});
        add(304, "/usr/lib/firefox/firefox", "Firefox", "Firefox", "application:firefox",
            noise(n / 3, 8), {"gpu_fallback"});
        add(405, "/usr/bin/worker", "worker", "worker", "process:405", 0.2 * noise(n, 9), {});
        if (noise(n / 20, 10) < 0.5) {
            add(506, "/usr/bin/make", "make", "Build", "build", 2.0 * noise(n, 11), {"package"});
        }
        s.hidden = {HiddenDrain{HiddenDrainKind::dockerContainer, "postgres", 0.3},
                    HiddenDrain{HiddenDrainKind::dockerContainer, "postgres", 0.1 * noise(n, 12)},
                    HiddenDrain{HiddenDrainKind::launchdService, "backup", noise(n / 7, 13) - 0.3}};
        s.totalDischargeW = s.unattributedW + s.components.cpuW + 3.0;
        rows.push_back(std::move(s));
        ++n;
        const bool night = age > 3 * 86400.0 && age < 3 * 86400.0 + 8 * 3600.0;
        t += age <= 2 * 3600.0 ? 5.0 : night ? 8 * 3600.0 : day % 3 == 0 ? 45.0 : 150.0;
    }
    return rows;
}

TEST_F(PeriodEnergyTest, CountingTheStoredRowsBehindTheReplayEqualsReplayingThemAll) {
    const double end = clock_.now().unixSeconds();
    const auto rows = mixedWeek(end);
    auto history = storedHistory(rows, "week");
    ASSERT_FALSE(HasFailure());
    // Every stored row read back whole, as the store keeps it.
    const auto stored = history->fetchSnapshotsInWindow(8 * 86400.0, 1'000'000, std::nullopt);
    ASSERT_EQ(stored.size(), rows.size());
    const auto replayed = history->fetchHistoryReadModel(1500).snapshots;
    ASSERT_EQ(replayed.size(), 1500u);
    FrontendAggregationStore whole;
    FrontendAggregationStore counted;
    whole.reset(stored);
    counted.reset(replayed);
    // A page read for another start is refused.
    counted.prependOlder(history->fetchAggregationPage(3600.0, replayed.front().timestamp),
                         replayed.back().timestamp, nullptr);
    ASSERT_EQ(counted.coverageStart(), replayed.front().timestamp);
    // An hour at a time back from the replay's oldest row, as the view model pages it.
    const Date oldest = Date::fromUnixSeconds(end - 604800.0);
    for (Date cursor = replayed.front().timestamp; oldest < cursor;
         cursor = cursor.addingSeconds(-3600.0)) {
        const double span = std::min(3600.0, cursor.secondsSince(oldest));
        counted.prependOlder(history->fetchAggregationPage(span, cursor), counted.coverageStart(),
                             [&](const std::vector<ProcessRowKey>& keys) {
                                 return history->fetchSourceFlags(keys);
                             });
    }
    ASSERT_EQ(counted.coverageStart(), stored.front().timestamp);
    const auto near = [](double a, double b) {
        return std::fabs(a - b) <= 1e-9 * (1 + std::fabs(a));
    };
    for (const auto& period : kPeriods) {
        SCOPED_TRACE(period.label);
        const auto key = *rangeKeyForPeriod(period);
        const auto a = whole.rangeState(key);
        const auto b = counted.rangeState(key);
        EXPECT_TRUE(near(a.rollingTotalWh(), b.rollingTotalWh()));
        ASSERT_EQ(a.rollingProcessWhByRowIdentity().size(),
                  b.rollingProcessWhByRowIdentity().size());
        for (const auto& [identity, wh] : a.rollingProcessWhByRowIdentity()) {
            ASSERT_TRUE(b.rollingProcessWhByRowIdentity().contains(identity)) << identity;
            EXPECT_TRUE(near(wh, b.rollingProcessWhByRowIdentity().at(identity))) << identity;
        }
        ASSERT_EQ(a.buckets().size(), b.buckets().size());
        int filled = 0;
        for (std::size_t i = 0; i < a.buckets().size(); ++i) {
            SCOPED_TRACE(i);
            const auto& x = a.buckets()[i];
            const auto& y = b.buckets()[i];
            filled += x.accumulatedDuration > 0 ? 1 : 0;
            EXPECT_EQ(x.bucketStart, y.bucketStart);
            EXPECT_EQ(x.dataStart, y.dataStart);
            EXPECT_EQ(x.dataEnd, y.dataEnd);
            EXPECT_EQ(x.batteryLevelPercent, y.batteryLevelPercent);
            EXPECT_EQ(x.onBatteryPower, y.onBatteryPower);
            EXPECT_TRUE(near(x.accumulatedDuration, y.accumulatedDuration));
            EXPECT_TRUE(near(x.totalWh, y.totalWh));
            EXPECT_TRUE(near(x.cpuWh, y.cpuWh));
            EXPECT_TRUE(near(x.unattributedWh, y.unattributedWh));
            ASSERT_EQ(x.processRowsByIdentity.size(), y.processRowsByIdentity.size());
            for (const auto& [identity, row] : x.processRowsByIdentity) {
                ASSERT_TRUE(y.processRowsByIdentity.contains(identity)) << identity->text();
                const auto& other = y.processRowsByIdentity.at(identity);
                EXPECT_TRUE(near(row.wh, other.wh)) << identity->text();
                // The rows that stand for the groups, with their flags looked up afterwards.
                ASSERT_TRUE(row.representative && other.representative) << identity->text();
                EXPECT_EQ(row.representative->row(identity->text()),
                          other.representative->row(identity->text()))
                    << identity->text();
            }
            ASSERT_EQ(x.hiddenWhByID.size(), y.hiddenWhByID.size());
            for (const auto& [id, wh] : x.hiddenWhByID) {
                ASSERT_TRUE(y.hiddenWhByID.contains(id)) << id;
                EXPECT_TRUE(near(wh, y.hiddenWhByID.at(id))) << id;
            }
            EXPECT_EQ(x.representativeHiddenByID, y.representativeHiddenByID);
        }
        EXPECT_GT(filled, 10);
        // The rows of one name in different groups kept apart.
        int pythons = 0;
        for (const auto& [identity, wh] : b.rollingProcessWhByRowIdentity()) {
            pythons += identity.starts_with("python3") ? 1 : 0;
        }
        EXPECT_EQ(pythons, 2);
    }
}

TEST_F(PeriodEnergyTest, PeriodsTheReplayHoldsAnswerAtOnceTheOthersWaitForTheCount) {
    // Four hours every 5 s: the replay holds two of them, the count adds the rest.
    const double end = clock_.now().unixSeconds();
    const auto rows = history(end, {{4 * 3600.0, 0}});
    auto deps = dependencies();
    deps.sharedSnapshotHistory = storedHistory(rows, "waiting");
    ASSERT_FALSE(HasFailure());
    startOver(deps, rows.back());
    // Up to the reload's start, before any of its background work has run.
    for (int i = 0; i < 1000 && !vm().historyBackfillRunning(); ++i) {
        runMain();
        if (!vm().historyBackfillRunning()) {
            coordinator_.runPending();
            worker_.runPending();
        }
    }
    ASSERT_TRUE(vm().historyBackfillRunning());
    // Asked for before the replay is done: every period waits, the details window says so.
    std::vector<std::optional<DetailsPipelineOutput>> answers(kPeriods.size());
    std::vector<bool> countWasRunning(kPeriods.size());
    const auto ask = [&](std::size_t k) {
        vm().loadDetailsReadModel(kPeriods[k], [&, k](DetailsPipelineOutput output) {
            countWasRunning[k] = vm().historyBackfillRunning();
            answers[k] = std::move(output);
        });
    };
    for (std::size_t k = 0; k < kPeriods.size(); ++k) {
        EXPECT_TRUE(vm().periodAwaitsHistoryCount(kPeriods[k])) << kPeriods[k].label;
        ask(k);
    }
    // The replay alone: 1H is answered while the longer periods still wait.
    for (int i = 0; i < 10000 && !answers[0]; ++i) {
        runMain();
        worker_.runPending();
    }
    ASSERT_TRUE(answers[0]);
    EXPECT_TRUE(countWasRunning[0]);
    EXPECT_FALSE(vm().periodAwaitsHistoryCount(kPeriods[0]));
    for (std::size_t k = 1; k < kPeriods.size(); ++k) {
        EXPECT_TRUE(vm().periodAwaitsHistoryCount(kPeriods[k])) << kPeriods[k].label;
    }
    const auto live = vm().detailsLiveRenderStore().state();
    EXPECT_TRUE(live.historyBeingCounted);
    EXPECT_GE(live.historyCountedSeconds, 3600.0);
    EXPECT_LT(live.historyCountedSeconds, 28800.0);

    const auto revision = vm().detailsHistoryRevision();
    drain();
    EXPECT_FALSE(vm().historyBackfillRunning());
    // An open details window reads the periods again.
    EXPECT_GT(vm().detailsHistoryRevision(), revision);
    for (std::size_t k = 0; k < kPeriods.size(); ++k) {
        SCOPED_TRACE(kPeriods[k].label);
        ASSERT_TRUE(answers[k]);
        if (k > 0) {
            EXPECT_FALSE(countWasRunning[k]);
        }
        const Energies expected = truth(rows, kPeriods[k].seconds);
        EXPECT_NEAR(answers[k]->energySummary.totalWh, expected.totalWh, expected.totalWh * 0.02);
    }
}

TEST_F(PeriodEnergyTest, AHistoryTheReplayHoldsWholeIsNotCountedAgain) {
    const double end = clock_.now().unixSeconds();
    const auto rows = history(end, {{1800.0, 0}});
    auto deps = dependencies();
    deps.sharedSnapshotHistory = storedHistory(rows, "short");
    ASSERT_FALSE(HasFailure());
    startOver(deps, rows.back());
    drain();
    EXPECT_FALSE(vm().historyBackfillRunning());
    for (const auto& period : kPeriods) {
        EXPECT_FALSE(vm().periodAwaitsHistoryCount(period)) << period.label;
    }
}

// The history reader, counting the count's pages.
class CountingHistory final : public SnapshotHistoryReading {
public:
    explicit CountingHistory(std::shared_ptr<SnapshotHistoryReading> inner)
        : inner_(std::move(inner)) {}
    SnapshotHistoryReadModel fetchHistoryReadModel(std::int64_t limit) override {
        return inner_->fetchHistoryReadModel(limit);
    }
    std::vector<DrainSnapshot> fetchSnapshotsInWindow(double windowSeconds, std::int64_t maxRows,
                                                      std::optional<Date> anchor) override {
        return inner_->fetchSnapshotsInWindow(windowSeconds, maxRows, anchor);
    }
    std::vector<EstimateTrackingRow> fetchEstimateRows(std::int64_t limit) override {
        return inner_->fetchEstimateRows(limit);
    }
    AggregationPage fetchAggregationPage(double windowSeconds, Date anchor) override {
        ++pages;
        return inner_->fetchAggregationPage(windowSeconds, anchor);
    }
    std::vector<std::vector<std::string>>
    fetchSourceFlags(const std::vector<ProcessRowKey>& keys) override {
        return inner_->fetchSourceFlags(keys);
    }
    std::string databasePath() const override { return inner_->databasePath(); }

    std::atomic<int> pages{0};

private:
    std::shared_ptr<SnapshotHistoryReading> inner_;
};

TEST_F(PeriodEnergyTest, EveryStartCountsFromTheStoredRowsAlone) {
    const double hour = 3600.0;
    const double day = 24 * hour;
    const double end = clock_.now().unixSeconds();
    const auto tenHours = history(end, {{10 * hour, 0}});
    // A first run counts the history it finds; then, before the next start, the history file is
    // changed under it or the clock is set back. The next start shows what the file then holds
    // up to the clock's now, whatever the first run counted.
    enum class Change { none, writtenOverInPlace, anotherFile };
    struct Case {
        const char* what;
        std::vector<DrainSnapshot> first;
        Change change;
        std::vector<DrainSnapshot> next;
        double clockBack;
    };
    const Case cases[] = {
        {"an older copy written over the file in place", tenHours, Change::writtenOverInPlace,
         history(end - 3 * hour, {{5 * hour, 0}}), 0.0},
        {"another history written over it", tenHours, Change::writtenOverInPlace,
         history(end, {{2 * day, 1.5 * day}, {3 * hour, 0}}), 0.0},
        {"the history replaced by another file", tenHours, Change::anotherFile,
         history(end, {{6 * hour, 0}}), 0.0},
        {"the clock set back a day",
         history(end, {{30 * hour, 23 * hour}, {hour, 0}}),
         Change::none,
         {},
         day},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string database = folder_ + "/again" + std::to_string(n++) + ".sqlite";
        const auto write = [&](const std::string& path, const std::vector<DrainSnapshot>& rows) {
            SQLiteSnapshotStore store(path, SQLiteSnapshotStore::Mode::readWriteCreate);
            for (std::size_t i = 0; i < rows.size(); i += 1000) {
                const auto count = std::min<std::size_t>(1000, rows.size() - i);
                for (const auto& result : store.insertGroup(std::span(rows).subspan(i, count))) {
                    EXPECT_FALSE(result.error) << *result.error;
                }
            }
        };
        // Each start comes right after the newest reading it can read.
        const auto start = [&](const DrainSnapshot& newest) {
            viewModel_.reset();
            drain();
            clock_.shiftWall(newest.timestamp.unixSeconds() - clock_.now().unixSeconds());
            auto deps = dependencies();
            auto counting =
                std::make_shared<CountingHistory>(std::make_shared<SharedSnapshotHistoryReading>(
                    std::make_shared<SharedSnapshotHistory>(database, clock_)));
            deps.sharedSnapshotHistory = counting;
            startOver(deps, newest);
            drain();
            return counting;
        };
        write(database, c.first);
        ASSERT_FALSE(HasFailure());
        // The first run counts the whole history once a period is asked for, and ends.
        start(c.first.back());
        everyPeriod();
        viewModel_.reset();
        drain();

        std::vector<DrainSnapshot> readable = c.change == Change::none ? c.first : c.next;
        if (c.change != Change::none) {
            const std::string other = database + ".other";
            write(other, c.next);
            if (c.change == Change::writtenOverInPlace) {
                std::filesystem::copy_file(other, database,
                                           std::filesystem::copy_options::overwrite_existing);
            } else {
                std::filesystem::rename(other, database);
            }
            for (const char* suffix : {"-wal", "-shm"}) {
                std::filesystem::remove(database + suffix);
            }
        }
        // Rows stamped after the clock's now are left out of the history.
        const double now = readable.back().timestamp.unixSeconds() - c.clockBack;
        std::erase_if(readable, [&](const DrainSnapshot& row) {
            return row.timestamp.unixSeconds() > now + 1e-6;
        });
        ASSERT_GT(readable.size(), 1500u);
        const auto again = start(readable.back());
        const auto outputs = everyPeriod();
        EXPECT_GT(again->pages.load(), 0) << "the start did not count the stored rows";
        for (std::size_t k = 0; k < kPeriods.size(); ++k) {
            SCOPED_TRACE(kPeriods[k].label);
            const Energies expected = truth(readable, kPeriods[k].seconds);
            EXPECT_NEAR(outputs[k].energySummary.totalWh, expected.totalWh,
                        expected.totalWh * 0.02);
            for (const auto& group : outputs[k].processGroups) {
                EXPECT_NEAR(group.totalEnergyWh, expected.byApp.at(group.canonicalName),
                            expected.byApp.at(group.canonicalName) * 0.02)
                    << group.canonicalName;
            }
        }
    }
}

TEST_F(PeriodEnergyTest, AStartRemovesTheCopyOfTheAggregationEarlierVersionsKept) {
    const std::string history = folder_ + "/history";
    const std::string outside = folder_ + "/outside.json";
    struct Case {
        const char* what;
        mode_t folderMode;
        bool removed;
    };
    const Case cases[] = {{"the user's private folder", 0700, true},
                          {"a folder others may write to", 0770, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(history);
        std::filesystem::create_directory(history);
        ASSERT_EQ(::chmod(history.c_str(), c.folderMode), 0);
        const auto put = [](const std::string& path) {
            std::FILE* file = std::fopen(path.c_str(), "w");
            ASSERT_NE(file, nullptr);
            std::fputs("1 1\n{}", file);
            std::fclose(file);
        };
        put(history + "/battery_history.sqlite");
        put(history + "/aggregation_state.json");
        put(outside);
        // A link in the name's place goes itself; what it points to stays.
        std::filesystem::create_symlink(outside, history + "/aggregation_state.json.new");
        BatteryMenuViewModelDependencies::removeLeftoversBesideHistory(history +
                                                                       "/battery_history.sqlite");
        EXPECT_EQ(std::filesystem::exists(history + "/aggregation_state.json"), !c.removed);
        EXPECT_EQ(std::filesystem::is_symlink(history + "/aggregation_state.json.new"), !c.removed);
        EXPECT_TRUE(std::filesystem::exists(history + "/battery_history.sqlite"));
        EXPECT_TRUE(std::filesystem::exists(outside));
    }
}

} // namespace
} // namespace voltaro::testing
