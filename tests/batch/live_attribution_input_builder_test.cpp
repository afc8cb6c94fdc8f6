/*
 * Checks how one build of the attribution input merges a process listing, a powermetrics report,
 * battery data and display and USB readings. InputBuilderHarness scripts the tool output in a fake
 * shell; a test changes the harness first and then calls builder(), which wires samplers,
 * collectors and estimators to those fakes. The listing and the report are joined by pid, and
 * processes found in the report alone follow the listed ones. The total comes from battery
 * discharge, or from an estimate on external power. A source that fails does not stop the build.
 */
#include "batch/live_attribution_input_builder.h"

#include "batch_test_support.h"
#include "support/fake_shell_runner.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace voltaro {
namespace {

using testing::CapturedLog;
using testing::FakeShellRunner;
using testing::TemporaryFolder;

// The CPU use since the previous sample that the listing's processes show.
class RecentCPU final : public ProcessCPURowSource {
public:
    // The argument is ignored. The pids and percentages agree with the scripted ps listing, so pid
    // 100 is expected at 30 % whichever of the two supplies the value.
    std::optional<std::vector<ProcessCPURow>> readRows(double) override {
        return std::vector<ProcessCPURow>{{100, 1, 30.0, "worker"}, {200, 1, 10.0, "idle"}};
    }
};

// The fake shell is scripted under these arguments, so the list has to stay the same as what the
// process sampler passes to ps.
const std::vector<std::string> kPSArguments = {"-A", "-ww", "-o",
                                               "pid=,ppid=,%cpu=,%mem=,command="};
const std::vector<std::string> kIoregArguments = {"-r", "-n", "AppleSmartBattery", "-a"};

class FixedDisplay final : public SMCDisplayPowerReading {
public:
    explicit FixedDisplay(std::optional<double> w) : w_(w) {}
    std::optional<double> readDisplayPowerWatts() override { return w_; }

private:
    std::optional<double> w_;
};

class FixedUSB final : public SMCUSBPowerReading {
public:
    FixedUSB(std::optional<double> left, std::optional<double> right)
        : left_(left), right_(right) {}
    std::optional<double> readThunderboltLeftPowerWatts() override { return left_; }
    std::optional<double> readThunderboltRightPowerWatts() override { return right_; }

private:
    std::optional<double> left_, right_;
};

// Package power 1 W CPU and 0.5 W GPU, no GPU time: the GPU power follows the CPU shares.
std::string powermetricsReport(const std::vector<std::string>& extraRows = {}) {
    // Without extra rows the CPU column sums to 100 ms/s, so each number is also the row's
    // percentage of package power: worker gets 0.6 W of the 1 W CPU power, pm-only 0.396 W and
    // tiny 0.004 W.
    std::string text = "*** Running tasks ***\n"
                       "Name                ID          CPU ms/s    GPU ms/s\n"
                       "  worker            100         60          0\n"
                       "  idle              200         0           0\n"
                       "  pm-only           300         39.6        0\n"
                       "  tiny              400         0.4         0\n";
    for (const auto& row : extraRows) {
        text += row + "\n";
    }
    return text + "**** Processor usage ****\nCPU Power: 1000 mW\nGPU Power: 500 mW\n";
}

// Owns what the builder only points to, such as the cache, the environment and the profiler. The
// lambdas made in builder() capture this object, so it has to outlive each builder and stay in
// place. The folder is declared before the profiler because the profiler's initialiser uses it.
struct InputBuilderHarness {
    TemporaryFolder folder;
    MapEnvironment environment;
    std::shared_ptr<FakeShellRunner> shell = std::make_shared<FakeShellRunner>();
    RunningProcessMetadataCache cache{120, 15, 4096};
    std::map<std::int32_t, RunningProcessMetadata> metadata;
    std::unique_ptr<ComponentProfiler> profiler = testing::makeTestProfiler(folder);
    std::optional<double> displayW = 2.5;
    std::optional<double> usbLeftW = 1.0;
    Date now = Date(800000000);

    InputBuilderHarness() {
        shell->scriptOutput("/bin/ps", kPSArguments,
                            "  100 1 30.0 0.1 /usr/bin/worker --x\n"
                            "  200 1 10.0 0.1 idle-daemon --token abc\n");
        setPowermetrics(powermetricsReport());
        setBattery(testing::batchFixture("ioreg_discharging.plist"));
    }

    // Scripts the non-root command because builder() injects an isRoot that returns false; under
    // the root command the collector would not find the report. A later call replaces the report
    // set by the constructor.
    void setPowermetrics(const std::string& text) {
        const auto cmd = PowermetricsCollector::command(false);
        shell->scriptOutput(cmd.executable, cmd.arguments, text);
    }
    void setBattery(const std::string& plist) {
        shell->scriptOutput("/usr/sbin/ioreg", kIoregArguments, plist);
    }

    // Wires a new builder from the current harness state. The shell, the profiler pointer and the
    // display and USB values are taken here, so they have to be changed before the call; now and
    // metadata are read through this during the build.
    LiveAttributionInputBuilder builder() {
        const auto resolver = [this](std::int32_t pid) -> std::optional<RunningProcessMetadata> {
            auto it = metadata.find(pid);
            return it == metadata.end() ? std::nullopt : std::optional(it->second);
        };
        ProcessSamplerEnvirons samplerEnvirons;
        samplerEnvirons.metadataResolver = resolver;
        samplerEnvirons.metadataCache = &cache;
        samplerEnvirons.profiler = profiler.get();
        samplerEnvirons.environment = &environment;
        samplerEnvirons.nameDebugFlagPath = folder.file("name.flag");
        samplerEnvirons.recentCPU = std::make_shared<RecentCPU>();
        PowermetricsCollectorEnvirons pmEnvirons;
        pmEnvirons.environment = &environment;
        pmEnvirons.isRoot = [] { return false; };
        pmEnvirons.debugFlagPath = folder.file("pm.flag");
        LiveAttributionInputBuilderEnvirons environs;
        environs.processMetadataResolver = resolver;
        environs.metadataCache = &cache;
        environs.nowProvider = [this] { return now; };
        environs.componentProfiler = profiler.get();
        environs.environment = &environment;
        environs.nameDebugFlagPath = folder.file("name.flag");
        return LiveAttributionInputBuilder(
            ProcessSampler(shell, samplerEnvirons),
            PowermetricsCollector(shell, PowermetricsParser(), pmEnvirons),
            DisplayPowerEstimator(nullptr, std::make_shared<FixedDisplay>(displayW)),
            USBPowerEstimator(shell, std::make_shared<FixedUSB>(usbLeftW, 0.5)),
            BatteryStatusCollector(shell), environs);
    }
};

// Returns a pointer into the input's own vector, valid only while that input lives unchanged, or
// null when no process has the pid.
const ProcessSample* find(const AttributionInput& input, std::int64_t pid) {
    for (const auto& s : input.processes) {
        if (s.pid == pid) {
            return &s;
        }
    }
    return nullptr;
}

TEST(LiveAttributionInputBuilder, OnBatteryMergesMeasuredPowerAndUsesBatteryDischarge) {
    CapturedLog log;
    InputBuilderHarness h;
    h.metadata[300] = {std::nullopt, "/Applications/Tool.app", "com.example.tool"};
    const std::vector<HiddenWorkloadMapping> mappings = {
        {HiddenDrainKind::dockerContainer, "db", {{100, 1.0}}}};
    const AttributionBuildResult result = h.builder().buildWithMetadata(mappings, true);
    const AttributionInput& input = result.input;

    EXPECT_EQ(input.timestamp, h.now);
    // The 18 W come from the battery alone; the display's 2.5 W and the USB ports' 1.0 + 0.5 W are
    // carried beside the total, not added to it.
    EXPECT_DOUBLE_EQ(input.totalDischargeW, 18.0);
    EXPECT_EQ(input.hiddenMappings, mappings);
    EXPECT_EQ(input.screenModelW, 2.5);
    EXPECT_EQ(input.usbModelW, 1.5);
    EXPECT_TRUE(input.developerMode);

    // Process samples first, in rank order, then powermetrics-only processes.
    ASSERT_EQ(input.processes.size(), 3u);
    EXPECT_EQ(input.processes[0].pid, 100);
    EXPECT_EQ(input.processes[1].pid, 200);
    EXPECT_EQ(input.processes[2].pid, 300);

    const ProcessSample& worker = input.processes[0];
    // 60 of 100 ms/s gives 0.6 W of CPU power, and the same 60 % of the 0.5 W GPU power gives 0.3
    // W. The flag below marks that the GPU part was shared out by CPU time.
    EXPECT_DOUBLE_EQ(*worker.powermetricsCPUW, 0.6);
    EXPECT_DOUBLE_EQ(*worker.powermetricsGPUW, 0.3);
    EXPECT_DOUBLE_EQ(*worker.powermetricsPackageW, 0.9);
    EXPECT_TRUE(worker.powermetricsGPUFallbackAllocated);
    EXPECT_EQ(worker.cpuPercent, 30);
    EXPECT_EQ(worker.name, "/usr/bin/worker --x");

    // A record of 0 W leaves the sample as it was and still keeps the pid from becoming a
    // powermetrics-only sample.
    const ProcessSample& idle = input.processes[1];
    EXPECT_FALSE(idle.powermetricsPackageW);
    EXPECT_FALSE(idle.powermetricsGPUFallbackAllocated);

    ProcessSample pmOnly;
    pmOnly.pid = 300;
    pmOnly.name = "/Applications/Tool.app";
    pmOnly.bundleID = "com.example.tool";
    pmOnly.powermetricsPackageW = 0.396 + 0.198;
    pmOnly.powermetricsCPUW = 0.396;
    pmOnly.powermetricsGPUW = 0.198;
    pmOnly.powermetricsGPUFallbackAllocated = true;
    EXPECT_EQ(input.processes[2].name, pmOnly.name);
    EXPECT_NEAR(*input.processes[2].powermetricsPackageW, *pmOnly.powermetricsPackageW, 1e-12);
    EXPECT_EQ(input.processes[2].cpuPercent, 0);
    EXPECT_FALSE(input.processes[2].parentPID);
    // 0.004 W is below the powermetrics-only threshold.
    EXPECT_FALSE(find(input, 400));

    // The 4 counts the rows parsed from the report, including idle and tiny, which add no watts to
    // the input; it is not the number of merged processes, which is 3.
    EXPECT_EQ(result.metadata, (AttributionBuildMetadata{true, 4, true, false, false, true, true}));
    EXPECT_EQ(result.metadata.sourceTelemetry(),
              (SourceTelemetry{true, 4, true, false, false, true, true}));
    ASSERT_TRUE(result.batteryStatus);
    EXPECT_EQ(result.batteryStatus->dischargeWatts, 18.0);
    EXPECT_TRUE(log.contains("[InputBuilder] sources isOnBattery=true, powerSource=IOKit, "
                             "iokitW=18.00, pmCommandOK=true, pmParsed=4, pmPackage=1.50, "
                             "totalW=18.00\n"));
    EXPECT_EQ(h.builder().build(mappings, true),
              h.builder().buildWithMetadata(mappings, true).input);
}

TEST(LiveAttributionInputBuilder, ExternalPowerEstimatesTheTotal) {
    CapturedLog log;
    InputBuilderHarness h;
    h.setBattery(testing::batchFixture("ioreg_charging.plist"));
    const AttributionBuildResult result = h.builder().buildWithMetadata({}, false);
    // Display 2.5 W, USB 1.5 W and package 1.5 W (1 W CPU and 0.5 W GPU) add up to 5.5 W, since
    // the charging battery gives no discharge figure.
    EXPECT_DOUBLE_EQ(result.input.totalDischargeW, 2.5 + 1.5 + 1.5);
    EXPECT_TRUE(result.metadata.usedEstimatedTotalPower);
    EXPECT_FALSE(result.input.developerMode);
    // The log reports the configuration's power state, not the judged one.
    EXPECT_TRUE(log.contains("sources isOnBattery=true, powerSource=PM-Package+Components, "
                             "iokitW=nil,"));

    // Without powermetrics the total is display plus USB.
    InputBuilderHarness bare;
    bare.setBattery(testing::batchFixture("ioreg_charging.plist"));
    bare.setPowermetrics("nothing here");
    const AttributionBuildResult noPM = bare.builder().buildWithMetadata({}, false);
    EXPECT_DOUBLE_EQ(noPM.input.totalDischargeW, 4.0);
    // The scripted text holds no power data, and that alone clears the flag, so it stands for
    // usable output and not just for a tool that could be launched.
    EXPECT_FALSE(noPM.metadata.powermetricsCommandOK);
    EXPECT_EQ(noPM.metadata.powermetricsParsedProcessCount, 0);
}

TEST(LiveAttributionInputBuilder, FailedSourcesAreAbsorbed) {
    CapturedLog log;
    InputBuilderHarness h;
    // Has to come before builder(), which copies the shell pointer. The new runner has no scripts,
    // so ps, ioreg and sudo fail alike.
    h.shell = std::make_shared<FakeShellRunner>(); // nothing can be launched, as on Linux
    h.displayW = std::nullopt;
    h.usbLeftW = std::nullopt;
    const AttributionBuildResult result = h.builder().buildWithMetadata({}, true);
    EXPECT_TRUE(result.input.processes.empty());
    // The right USB port still reads 0.5 W, but with the left one absent nothing of it reaches the
    // total.
    EXPECT_EQ(result.input.totalDischargeW, 0);
    EXPECT_FALSE(result.batteryStatus);
    EXPECT_EQ(result.metadata,
              (AttributionBuildMetadata{false, 0, false, false, false, false, true}));
    EXPECT_TRUE(log.contains("[ERROR] [InputBuilder] powermetrics collection failed: powermetrics "
                             "command failed: Failed to launch command: no scripted result for "
                             "/usr/bin/sudo\n"));
    EXPECT_TRUE(log.contains("powerSource=none, iokitW=nil, pmCommandOK=false, pmParsed=0, "
                             "pmPackage=0.00, totalW=0.00"));
}

TEST(LiveAttributionInputBuilder, ZeroDischargeOnBatteryGivesNoSource) {
    CapturedLog log;
    InputBuilderHarness h;
    // Drawing current but no voltage: a discharge of exactly 0 W.
    h.setBattery("<plist><array><dict><key>Amperage</key><integer>-100</integer></dict></array>"
                 "</plist>");
    const AttributionBuildResult result = h.builder().buildWithMetadata({}, false);
    // Display, USB and package would give an estimate of 5.5 W, but on battery a measured 0 W is
    // not replaced by it. The log shows 0.00 and not nil because a reading exists.
    EXPECT_EQ(result.input.totalDischargeW, 0);
    EXPECT_TRUE(log.contains("powerSource=none, iokitW=0.00,"));
}

TEST(LiveAttributionInputBuilder, FailedProcessSampleKeepsPowermetricsOnlyProcesses) {
    InputBuilderHarness h;
    // The last argument makes ps exit with status 1. Pid 100 then has no sample to merge into and
    // appears as a powermetrics-only process; the rows of RecentCPU do not bring pid 200 back.
    h.shell->scriptOutput("/bin/ps", kPSArguments, "", 1);
    const AttributionInput input = h.builder().build({}, false);
    std::vector<std::int64_t> pids;
    for (const auto& s : input.processes) {
        pids.push_back(s.pid);
        EXPECT_TRUE(s.powermetricsPackageW);
    }
    // pid 200 measured 0 W and pid 400 too little.
    EXPECT_EQ(pids, (std::vector<std::int64_t>{100, 300}));
    // Without metadata a powermetrics-only process keeps the report's name.
    EXPECT_EQ(input.processes[1].name, "pm-only");
    EXPECT_FALSE(input.processes[1].bundleID);
}

TEST(LiveAttributionInputBuilder, RepeatedPidsInTheReportBecomeOneProcess) {
    InputBuilderHarness h;
    h.shell->scriptOutput("/bin/ps", kPSArguments, "", 1);
    // 4294967296 is 2 to the power of 32, just past the unsigned 32-bit range. The row gives no
    // process, but its 50 ms/s stay in the divisor: 100 + 39.6 + 50 = 189.6.
    h.setPowermetrics(powermetricsReport({"  pm-only           300         39.6        0",
                                          "  huge              4294967296  50          0"}));
    const AttributionInput input = h.builder().build({}, false);
    ASSERT_EQ(input.processes.size(), 2u);
    EXPECT_EQ(input.processes[1].pid, 300);
    // Both rows of pid 300 count: 2 × 39.6 of 189.6 ms/s of the 1 W CPU package; the row whose
    // pid does not fit 32 bits is left out.
    EXPECT_NEAR(*input.processes[1].powermetricsCPUW, 2 * 39.6 / 189.6, 1e-12);
}

TEST(LiveAttributionInputBuilder, NameDebugPreviewsWithoutArguments) {
    CapturedLog log;
    InputBuilderHarness h;
    h.environment.set("VTR_PROCESS_NAME_DEBUG", "1");
    h.builder().build({}, false);
    EXPECT_TRUE(log.contains("[InputBuilder] name-debug processSamples=2, merged=3, "
                             "mergedPathless=2, pmOnly=1\n"));
    EXPECT_TRUE(log.contains("[InputBuilder] name-debug pm-only preview: pid=300 name=pm-only "
                             "pmPackageW=0.59\n"));
    EXPECT_TRUE(log.contains("[InputBuilder] name-debug pathless merged preview: "
                             "pid=200 name=idle-daemon | pid=300 name=pm-only\n"));
    // The scripted idle-daemon command line carries --token abc. Arguments can hold secrets, so
    // the preview has to stop at the program name.
    EXPECT_FALSE(log.contains("abc"));
}

TEST(LiveAttributionInputBuilder, ProfiledPassSharesOneCorrelationID) {
    InputBuilderHarness h;
    // Has to come before builder(), which takes the raw pointer; this assignment destroys the
    // profiler made by the harness.
    h.profiler = testing::makeTestProfiler(h.folder, true);
    h.builder().build({}, false);
    h.profiler->flush();
    std::vector<ComponentProfileEvent> events;
    std::istringstream trace(testing::readFile(h.folder.file("trace.jsonl")));
    for (std::string line; std::getline(trace, line);) {
        events.push_back(fromJson<ComponentProfileEvent>(nlohmann::json::parse(line)));
    }
    std::map<std::string, const ComponentProfileEvent*> byName;
    // The map points into events, so it is filled only after the vector has stopped growing; a
    // reallocation would leave the pointers dangling. If a component repeats, its last event wins.
    for (const auto& e : events) {
        byName[e.component] = &e;
    }
    ASSERT_TRUE(byName.contains("daemon.inputBuilder.build"));
    const ComponentProfileEvent& build = *byName["daemon.inputBuilder.build"];
    EXPECT_FALSE(build.parentComponent);
    EXPECT_EQ(build.context.at("processSamples"), "2");
    EXPECT_EQ(build.context.at("samplingMode"), "background");
    EXPECT_EQ(build.context.at("powermetricsParsed"), "4");
    for (const char* name :
         {"daemon.inputBuilder.powermetrics", "daemon.inputBuilder.mergeProcesses",
          "daemon.inputBuilder.batteryStatus", "daemon.inputBuilder.displayEstimate",
          "daemon.inputBuilder.usbEstimate"}) {
        SCOPED_TRACE(name);
        // This check has to come first: operator[] on a missing name would insert a null pointer,
        // which the next line would dereference.
        ASSERT_TRUE(byName.contains(name));
        EXPECT_EQ(byName[name]->parentComponent, "daemon.inputBuilder.build");
        EXPECT_EQ(byName[name]->correlationID, build.correlationID);
    }
    EXPECT_EQ(byName["daemon.inputBuilder.powermetrics"]->context.at("mode"), "direct");
    EXPECT_EQ(byName["daemon.inputBuilder.mergeProcesses"]->context.at("mergedProcesses"), "3");
    EXPECT_EQ(byName["daemon.inputBuilder.mergeProcesses"]->context.at("powermetricsOnly"), "1");
    EXPECT_TRUE(build.correlationID.starts_with("input-builder-"));
    // The process sampler's own span.
    ASSERT_TRUE(byName.contains("daemon.sample.processSampler"));
    EXPECT_EQ(byName["daemon.sample.processSampler"]->context.at("limit"), "1000");
    EXPECT_EQ(byName["daemon.sample.processSampler"]->context.at("includeAll"), "0");
}

} // namespace
} // namespace voltaro
