/*
 * Builds repeatable data for the details views from six invented application profiles. Power is a
 * pure function of time, seeded by the clock and the application's index, and the battery level is
 * integrated from it once for a whole week. historyEnd() fixes the clock for all of it. The read
 * models sample these curves, either through the real store and pipeline or by filling the output
 * directly, while liveState() gives one moment and processList() groups that moment's processes
 * into rows.
 */
#include "ui/details/details_history_fixture.h"

#include "details/details_data_pipeline.h"
#include "naming/apple_process_detector.h"
#include "sampling/frontend_aggregation_store.h"
#include "viewmodel/details_read_model_window.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace voltaro::uitest {
namespace {

// Seven days in seconds; the battery simulation covers this span up to historyEnd().
constexpr double kWeek = 604800;
constexpr double kBatteryWh = 72.0;

// One application's profile: activity() picks one of the three shares by the hour, and appWatts()
// multiplies it by baseW.
struct App {
    const char* name;
    const char* path;
    const char* bundle;
    double baseW;
    // Share of the base drawn in the working day, the evening and the night.
    double day, evening, night;
};

// The position matters: it seeds the noise in appWatts() and sets the process ids, so reordering
// the rows changes every curve.
constexpr std::array<App, 6> kApps{{
    {"Firefox", "/opt/firefox/firefox", "org.mozilla.firefox", 1.5, 1.0, 0.8, 0.02},
    {"Code", "/usr/share/code/code", "com.visualstudio.code", 1.1, 1.0, 0.25, 0.0},
    {"Slack", "/usr/lib/slack/slack", "com.slack.Slack", 0.4, 1.0, 0.4, 0.1},
    {"Spotify", "/usr/share/spotify/spotify", "com.spotify.Client", 0.5, 0.35, 1.0, 0.0},
    {"Kitty", "/opt/kitty/bin/kitty", "net.kovidgoyal.kitty", 0.25, 1.0, 0.5, 0.0},
    {"Docker", "/opt/docker/bin/dockerd", "com.docker.dockerd", 0.3, 0.9, 0.7, 0.15},
}};

// A repeatable value in [0, 1) for an integer seed.
double noise(double seed) {
    const double s = std::sin(seed * 12.9898 + 78.233) * 43758.5453;
    // Subtracting the floor keeps negative values in range too: -0.3 becomes 0.7.
    return s - std::floor(s);
}

double hourOfDay(Date t) {
    // Hours are counted from the Unix epoch, so they are UTC and do not depend on the time zone of
    // the test machine.
    return std::fmod(t.unixSeconds() / 3600.0, 24.0);
}

double activity(const App& app, Date t) {
    const double h = hourOfDay(t);
    if (h >= 9 && h < 18) {
        return app.day;
    }
    if (h >= 18 && h < 23.5) {
        return app.evening;
    }
    // Covers 23:30 to 09:00, so the early morning counts as night.
    return app.night;
}

double appWatts(std::size_t index, Date t) {
    const App& app = kApps[index];
    // Ten-minute bursts and a slow wander keep the areas alive.
    const double slot = std::floor(t.unixSeconds() / 600.0);
    // About 7 % of the slots burst. The factor 7 exceeds the largest index, 5, so no two pairs of
    // slot and application share a seed here.
    const double burst = noise(slot * 7 + static_cast<double>(index)) > 0.93 ? 1.8 : 1.0;
    // Ranges from 0.75 up to 1.25. Firefox by day therefore draws from 1.125 W to just under 3.375
    // W, the latter in a burst.
    const double wander = 0.75 + 0.5 * noise(slot + 31.0 * static_cast<double>(index));
    return app.baseW * activity(app, t) * wander * burst;
}

double systemWatts(Date t) {
    const double h = hourOfDay(t);
    // The machine wakes at 8, an hour before the applications reach their daytime share.
    const bool awake = h >= 8 && h < 23.5;
    // Asleep at night: a trickle; awake: the package, the display and the applications.
    double total = awake ? 1.6 + 1.1 : 0.35;
    for (std::size_t i = 0; i < kApps.size(); ++i) {
        total += appWatts(i, t);
    }
    return total;
}

// Plugged in every evening.
bool pluggedIn(Date t) {
    const double h = hourOfDay(t);
    return h >= 19.5 && h < 22;
}

// The level at every minute of the week.
const std::vector<double>& levelByMinute() {
    // Computed on the first call and kept, since each level depends on the one before and the week
    // has over ten thousand minutes.
    static const std::vector<double> levels = [] {
        std::vector<double> out;
        const Date start = historyEnd().addingSeconds(-kWeek);
        double level = 84;
        // Below 12 % it is plugged in until 95 %.
        bool rescue = false;
        // Both ends are included, which gives 10081 levels for 10080 minutes.
        for (int minute = 0; minute <= static_cast<int>(kWeek / 60); ++minute) {
            const Date t = start.addingSeconds(minute * 60.0);
            // The flag holds between the two limits: at 11.9 % charging starts, at 50 % it
            // continues, and at 95 % it stops. Without the second term it would stop again at 12
            // %.
            rescue = level < 12 || (rescue && level < 95);
            if (rescue || pluggedIn(t)) {
                // Charging adds 40 points an hour.
                level = std::min(100.0, level + 40.0 / 60.0);
            } else {
                // Watts over watt-hours gives the share used per hour: 7.2 W takes 10 points an
                // hour from 72 Wh, or a sixth of a point each minute.
                level = std::max(0.0, level - systemWatts(t) / kBatteryWh * 100.0 / 60.0);
            }
            out.push_back(level);
        }
        return out;
    }();
    return levels;
}

double batteryLevel(Date t) {
    const Date start = historyEnd().addingSeconds(-kWeek);
    const auto& levels = levelByMinute();
    // Times outside the week get the first or last level. This is needed because averages for the
    // first point of a week look back before its start.
    const double minute =
        std::clamp(t.secondsSince(start) / 60.0, 0.0, static_cast<double>(levels.size() - 1));
    return levels[static_cast<std::size_t>(minute)];
}

// The mean of `f` over the `step` seconds that end at `t`.
template <typename F> double meanOver(F f, Date t, double step) {
    constexpr int kSamples = 8;
    double sum = 0;
    for (int i = 0; i < kSamples; ++i) {
        // Samples run from t back to t - 7/8 step. The far end is left out, so it is not counted
        // again in the preceding interval.
        sum += f(t.addingSeconds(-step * i / kSamples));
    }
    return sum / kSamples;
}

// Processes made without a display name leave it empty, and processList() then uses the path as
// their name.
ProcessDrain process(std::int64_t pid, std::string name, double watts,
                     std::optional<std::string> displayName = {},
                     std::optional<std::string> bundle = {}) {
    ProcessDrain p;
    p.pid = pid;
    p.name = std::move(name);
    p.drainW = watts;
    p.displayName = std::move(displayName);
    p.bundleID = std::move(bundle);
    p.sourceFlags = {"resource_fusion"};
    return p;
}

} // namespace

// A history only 13 minutes long, put through the real aggregation store and pipeline, so that the
// result shows how they treat a period that is mostly empty.
DetailsPipelineOutput youngHistoryReadModel(TimePeriod period) {
    const Date end = historyEnd();
    std::vector<DrainSnapshot> history;
    // 780 / 5 + 1 = 157 snapshots, oldest first; the last falls exactly on historyEnd().
    for (double ago = 780; ago >= 0; ago -= 5) {
        const Date t = end.addingSeconds(-ago);
        DrainSnapshot s;
        s.timestamp = t;
        s.totalDischargeW = systemWatts(t);
        double processW = 0;
        for (std::size_t a = 0; a < kApps.size(); ++a) {
            auto p = process(static_cast<std::int64_t>(1000 + a), kApps[a].path, appWatts(a, t),
                             std::string(kApps[a].name), std::string(kApps[a].bundle));
            p.canonicalName = kApps[a].name;
            processW += p.drainW;
            s.processes.push_back(std::move(p));
        }
        // systemWatts() already contains the applications, so what remains is the 2.7 W awake
        // base. The limit at 0 guards against rounding.
        s.unattributedW = std::max(0.0, s.totalDischargeW - processW);
        s.powerContext = PowerUsageContext{true, batteryLevel(t)};
        history.push_back(std::move(s));
    }
    const GraphPeriodSpec spec = graphPeriodSpec(period);
    FrontendAggregationStore store;
    store.reset(history);
    // The database's window read: the rows of the period, every stride-th.
    std::vector<DrainSnapshot> stored;
    // Both lower limits of 1 matter: the inner one prevents division by zero, the outer one a
    // stride of 0 that would never end the loop. With 60 points, 157 / 60 gives a stride of 2 and
    // 79 rows.
    const auto stride = std::max<std::size_t>(
        1,
        history.size() / static_cast<std::size_t>(std::max<std::int64_t>(1, spec.graphMaxPoints)));
    for (std::size_t i = 0; i < history.size(); i += stride) {
        stored.push_back(history[i]);
    }
    const auto window =
        mergedDetailsWindow(store.syntheticBuckets(spec, history.back()), std::move(stored));
    // The newest snapshot is passed separately because the stride can step over it.
    return DetailsDataPipeline::rebuild(window.snapshots, window.coveredSeconds, history.back(),
                                        spec.seconds, spec.graphMaxPoints);
}

// Moving this moment changes the noise slots and the hour, and with them all the curves. At this
// hour the applications are at their daytime share and the evening charging has not begun.
Date historyEnd() {
    // A Thursday, 17:42 UTC.
    return Date::fromUnixSeconds(1'700'156'520);
}

// Fills the output directly from the curves, without the store or the pipeline, so the series are
// full for whatever period is asked.
DetailsPipelineOutput weekReadModel(TimePeriod period) {
    DetailsPipelineOutput output;
    const Date end = historyEnd();
    const double seconds = periodSeconds(period);
    const Date start = end.addingSeconds(-seconds);
    output.windowStart = start;
    output.windowEnd = end;
    // Deliberately more points than graphMaxPoints(period): a limit of 100 gives 203 points and
    // 202 steps, with the first point on the start and the last on the end.
    const auto count = static_cast<std::size_t>(2 * graphMaxPoints(period) + 3);
    const double step = seconds / static_cast<double>(count - 1);

    std::vector<std::vector<ChartPoint>> power(kApps.size());
    std::vector<std::vector<ChartPoint>> energy(kApps.size());
    std::vector<double> cumulative(kApps.size(), 0.0);
    for (std::size_t k = 0; k < count; ++k) {
        const Date t = start.addingSeconds(step * static_cast<double>(k));
        const auto offset = static_cast<float>(t.secondsSince(start));
        output.systemPowerPoints.push_back(
            {t, offset, static_cast<float>(meanOver(systemWatts, t, step))});
        output.batteryLevelPoints.push_back(
            {t, offset, static_cast<float>(meanOver(batteryLevel, t, step))});
        for (std::size_t a = 0; a < kApps.size(); ++a) {
            const double watts = meanOver([a](Date d) { return appWatts(a, d); }, t, step);
            // The first point averages the time before the window, so it adds no energy and the
            // series starts at 0. Later, 1.5 W over a 120 s step adds 0.05 Wh.
            if (k > 0) {
                cumulative[a] += watts * step / 3600.0;
            }
            power[a].push_back({t, offset, static_cast<float>(watts)});
            energy[a].push_back({t, offset, static_cast<float>(cumulative[a])});
        }
    }
    for (std::size_t a = 0; a < kApps.size(); ++a) {
        output.appPowerSeries.emplace_back(kApps[a].name, power[a]);
        output.appEnergySeries.emplace_back(kApps[a].name, energy[a]);
        // These ids, 1000, 1010 and so on, match the main processes in liveState();
        // youngHistoryReadModel() numbers its processes without gaps.
        const ProcessDrain icon =
            process(1000 + static_cast<std::int64_t>(a) * 10, kApps[a].path, appWatts(a, end),
                    std::string(kApps[a].name), std::string(kApps[a].bundle));
        output.processGroups.emplace_back(kApps[a].name, icon.drainW, cumulative[a], icon,
                                          std::vector<ProcessDrain>{icon});
    }
    // A nominal count at one snapshot every 5 s, 720 for an hour; it is unrelated to the number of
    // points above.
    output.snapshotCount = static_cast<std::int64_t>(seconds / 5.0);
    output.metrics = DetailsPipelineMetrics{0.4, 1.1, 6.3, 2.9, 10.7};
    return output;
}

// A valid one-hour window with no series or groups added, for views that have nothing to draw.
DetailsPipelineOutput emptyReadModel() {
    DetailsPipelineOutput output;
    output.windowEnd = historyEnd();
    output.windowStart = historyEnd().addingSeconds(-3600);
    return output;
}

std::vector<std::string> applicationPaths() {
    std::vector<std::string> paths;
    for (const auto& app : kApps) {
        paths.emplace_back(app.path);
    }
    return paths;
}

// processCount is a target, not a limit: the applications, their helpers and the system processes
// already make 16, so a smaller number still gives 16.
DetailsLiveRenderState liveState(bool withBattery, std::size_t processCount) {
    DetailsLiveRenderState state = DetailsLiveRenderState::makeEmpty(historyEnd());
    state.helperStatusMessage.clear();
    DrainSnapshot& snapshot = state.snapshot.edit();
    snapshot.timestamp = historyEnd();
    const Date now = historyEnd();
    std::int64_t pid = 1000;
    // Steps of 10 leave room for the helper at pid + 1. The split of 0.7 and 0.3 keeps the pair's
    // sum equal to appWatts().
    for (std::size_t a = 0; a < kApps.size(); ++a, pid += 10) {
        snapshot.processes.push_back(process(pid, kApps[a].path, appWatts(a, now) * 0.7,
                                             std::string(kApps[a].name),
                                             std::string(kApps[a].bundle)));
        // A helper process of the same application.
        auto helper = process(pid + 1, kApps[a].path, appWatts(a, now) * 0.3,
                              std::string(kApps[a].name) + " Helper");
        // This link is what lets processList() place the helper under its application.
        helper.parentPID = pid;
        snapshot.processes.push_back(helper);
    }
    const char* system[] = {"/usr/lib/systemd/systemd", "/usr/lib/xorg/Xorg",
                            "/usr/libexec/tracker-miner-fs-3", "/usr/lib/systemd/systemd-journald"};
    for (std::size_t i = 0; i < std::size(system); ++i) {
        snapshot.processes.push_back(
            process(pid++, system[i], 0.05 + 0.11 * static_cast<double>(i)));
    }
    const char* tools[] = {"python3", "node", "cc1plus", "rustc", "ninja", "cargo",  "ssh",
                           "bash",    "zsh",  "htop",    "git",   "make",  "clangd", "pipewire"};
    for (std::size_t i = 0; snapshot.processes.size() < processCount; ++i) {
        // From the second round on the index is appended, so the fifteenth entry is python3-14 and
        // names stay distinct.
        const std::string name = std::string("/usr/bin/") + tools[i % std::size(tools)] +
                                 (i >= std::size(tools) ? "-" + std::to_string(i) : "");
        // The product of two noise values leans towards small figures, giving a long tail of light
        // processes below 0.6 W.
        snapshot.processes.push_back(
            process(pid++, name,
                    0.6 * noise(static_cast<double>(i)) * noise(static_cast<double>(i) + 0.5)));
    }
    snapshot.components.cpuW = 3.1;
    snapshot.components.gpuW = 0.7;
    snapshot.components.ramW = 0.5;
    snapshot.components.dramW = 0.45;
    snapshot.components.memoryFabricW = 0.2;
    snapshot.components.pciW = 0.1;
    // The context must exist before the next line writes through it.
    snapshot.powerContext = PowerUsageContext{};
    snapshot.powerContext->onBatteryPower = withBattery;
    state.currentSystemTotalW = systemWatts(now);
    state.displayEstimateW = 1.1;
    state.usbEstimateW = 0.25;
    if (withBattery) {
        // The battery has been read: the machine's description says so, as the program's does.
        state.machine.battery = BatteryPresence::discharging;
        BatteryRuntimeInfo info;
        info.levelPercent = batteryLevel(now);
        info.estimatedMinutesRemaining = 212;
        info.estimateSource = "model";
        info.cycleCount = 213;
        info.designCycleCount = 1000;
        info.voltageMV = 12480;
        // Negative while discharging; with 12480 mV this comes to about 7 W.
        info.amperageMa = -560;
        info.temperatureCentiC = 3140;
        info.designCapacityMah = 5100;
        info.maxCapacityMah = 4620;
        info.currentCapacityMah = 3120;
        info.nominalChargeCapacityMah = 4700;
        info.serialNumber = "0x1F3A-BQ-88210";
        info.deviceName = "bq40z651";
        info.fullyCharged = false;
        state.batteryRuntimeInfo = info;
    }
    return state;
}

// Turns a live state into table rows. output may be null, in which case every application row gets
// an estimated energy.
DetailsProcessList processList(const DetailsLiveRenderState& live,
                               const DetailsPipelineOutput* output) {
    DetailsProcessList list;
    std::map<std::string, double> whByName;
    if (output != nullptr) {
        for (const auto& group : output->processGroups) {
            // Groups with the same name are added together.
            whByName[group.canonicalName] += group.totalEnergyWh;
        }
    }
    // The negative id keeps this collected row apart from the processes of liveState(), whose ids
    // start at 1000. Its power starts at 0 and grows in the loop.
    ProcessDrain systemRow =
        process(-1'234'567, "System Processes", 0, std::string("System Processes"),
                std::string(AppleProcessDetector::systemProcessesBundleID));
    std::vector<ProcessDrain> systemMembers;
    for (const auto& p : live.snapshot->processes) {
        // Tested before the parent check, so a system process lands in the collected row whether
        // or not it has a parent.
        if (p.name.starts_with("/usr/lib/systemd") || p.name.starts_with("/usr/lib/xorg") ||
            p.name.starts_with("/usr/libexec")) {
            systemRow.drainW += p.drainW;
            systemMembers.push_back(p);
            continue;
        }
        if (p.parentPID) {
            continue; // shown under its application
        }
        list.rows.push_back(p);
        const std::string name = p.displayName.value_or(p.name);
        // Groups are keyed by short names such as Firefox, so tools known only by path miss the
        // map. They get 0.02 h, or 72 seconds, at their present power.
        list.totalWhByID[p.id()] = whByName.contains(name) ? whByName[name] : 0.02 * p.drainW;
        list.metadataByID[p.id()] = p;
        std::vector<ProcessDrain> members;
        for (const auto& q : live.snapshot->processes) {
            // A process without a parent has an empty optional here, which equals no pid.
            if (q.parentPID == p.pid) {
                members.push_back(q);
            }
        }
        if (!members.empty()) {
            list.subprocessesByID[p.id()] = members;
        }
    }
    // Stable, so rows with equal power keep the snapshot's order and the table does not vary
    // between runs.
    std::stable_sort(
        list.rows.begin(), list.rows.end(),
        [](const ProcessDrain& a, const ProcessDrain& b) { return a.drainW > b.drainW; });
    // Added after the sort so that it stays last whatever its power, and after the loop so that
    // the copy holds the full sum.
    list.rows.push_back(systemRow);
    list.totalWhByID[systemRow.id()] = 0.31;
    list.subprocessesByID[systemRow.id()] = systemMembers;
    list.metadataByID[systemRow.id()] = systemRow;
    for (const auto& row : list.rows) {
        // The scale is the sum of the rows, not the largest one. Negative and NaN values both fail
        // the comparison and count as 0.
        list.processPanelMaxW += row.drainW > 0 ? row.drainW : 0;
    }
    return list;
}

} // namespace voltaro::uitest
