/*
 * Fixes the strings that label profiled spans, as compile-time views of string literals, so using
 * one allocates nothing and a copy stays valid for the whole run. The struct is plain data;
 * benchmarkComponentNames hands the same vocabulary out as an array whose length is part of its
 * type, so adding or removing a name means changing that length as well. The trace analyzer groups
 * records by the exact string, so two members sharing one string would merge into one row, and a
 * changed string no longer lines up with traces recorded before.
 */
#pragma once

#include <array>
#include <string_view>

namespace voltaro {

// The fixed vocabulary of profiler span names. Member names and strings follow no single rule:
// code refers to members, readers of a trace match strings.
struct BenchmarkComponent {
    // Nothing here needs an object: the members are static and are reached through the type's
    // name.
    BenchmarkComponent() = delete;

    static constexpr std::string_view appSamplingRunCycle = "app.sampling.runCycle";
    static constexpr std::string_view appSamplingSyncConfig = "app.sampling.syncConfig";
    static constexpr std::string_view appSamplingCollectDaemon = "app.sampling.collectDaemonSample";
    static constexpr std::string_view appSamplingCollectBattery =
        "app.sampling.collectBatteryRuntimeInfo";
    static constexpr std::string_view appSamplingPublishState = "app.sampling.publishState";
    // From here the strings leave the "app.sampling." prefix while the members keep appSampling:
    // filtering a trace on that prefix finds five names and misses those under app.storage,
    // app.estimates and app.benchmark.
    static constexpr std::string_view appSamplingPersistSnapshot = "app.storage.persistSnapshot";
    static constexpr std::string_view appSamplingAppendHistory =
        "app.storage.appendSnapshotHistory";
    static constexpr std::string_view appSamplingEstimateCapture = "app.estimates.capture";
    static constexpr std::string_view appSamplingEstimateEvaluation =
        "app.estimates.evaluatePending";
    static constexpr std::string_view appSamplingEstimateRefresh = "app.estimates.refreshReport";
    static constexpr std::string_view appSamplingBenchmarks = "app.benchmark.refresh";
    static constexpr std::string_view appLogsNotificationIngest = "app.logs.notificationIngest";
    static constexpr std::string_view appStartupFirstHistoryLoad = "app.startup.firstHistoryLoad";
    static constexpr std::string_view appStartupFirstLiveSnapshot = "app.startup.firstLiveSnapshot";
    static constexpr std::string_view appStartupFirstDetailsRender =
        "app.startup.firstDetailsRender";
    // Match from the start of the string: "sampling.publish" as a substring hits both this name
    // and "app.sampling.publishState", which are separate rows.
    static constexpr std::string_view appUISamplingPublish = "app.ui.sampling.publish";
    static constexpr std::string_view appUISamplingDerive = "app.ui.sampling.derive";
    // Distinct from "app.storage.appendSnapshotHistory", although both strings contain
    // "appendSnapshot".
    static constexpr std::string_view appUIAppendSnapshotHistory = "app.ui.history.appendSnapshot";
    static constexpr std::string_view appUIRebuildEnergyAccumulator =
        "app.ui.history.rebuildEnergy";
    static constexpr std::string_view appUIReloadSnapshotHistory = "app.ui.history.reload";
    static constexpr std::string_view appUIBuildEstimateReport = "app.ui.estimates.buildReport";
    static constexpr std::string_view appUIStatusBarApplyState = "app.ui.statusBar.applyState";
    static constexpr std::string_view appUIStatusBarRedraw = "app.ui.statusBar.redraw";
    static constexpr std::string_view appUIPopoverApplyState = "app.ui.popover.applyState";
    // The "app.ui.details." strings do not share a prefix with the "app.details." ones further
    // down, so a filter on either leaves the other out.
    static constexpr std::string_view appUIDetailsLiveApplyState = "app.ui.details.live.applyState";
    static constexpr std::string_view appUIDetailsHistoryApplyState =
        "app.ui.details.history.applyState";
    static constexpr std::string_view appUIDetailsApplyPipeline = "app.ui.details.applyPipeline";
    static constexpr std::string_view appUIDetailsFilterProcesses =
        "app.ui.details.filterProcesses";
    static constexpr std::string_view appUIDirectIconLoad = "app.ui.icons.directLoad";
    // The words differ between member (Select) and string (choose), so searching the code for a
    // string seen in a trace leads to this line and not to the places that use it.
    static constexpr std::string_view appUIDisplayIconSelect = "app.ui.icons.chooseDisplayIcon";
    static constexpr std::string_view appUILogsAppend = "app.ui.logs.append";
    static constexpr std::string_view appUIPowerStateChange = "app.ui.powerState.change";
    static constexpr std::string_view appUILowPowerToggle = "app.ui.lowPowerToggle";
    static constexpr std::string_view appDetailsGraphRebuild = "app.details.graph.rebuild";
    static constexpr std::string_view appDetailsGraphNormalize =
        "app.details.graph.normalizeHistory";
    static constexpr std::string_view appDetailsGraphSummary = "app.details.graph.summary";
    static constexpr std::string_view appDetailsGraphTotals = "app.details.graph.totals";
    static constexpr std::string_view appDetailsGraphTrends = "app.details.graph.trends";
    static constexpr std::string_view appDetailsGraphAppSeries = "app.details.graph.appSeries";
    // Here too the string's last part, "recompute", does not appear in the member's name.
    static constexpr std::string_view appDetailsProcessList = "app.details.processes.recompute";
    static constexpr std::string_view appDetailsIconResolve = "app.details.icons.resolve";
    static constexpr std::string_view appDetailsIconPrewarm = "app.details.icons.prewarm";
    static constexpr std::string_view daemonXPCStartSampling = "daemon.xpc.startSampling";
    static constexpr std::string_view daemonXPCLatestSnapshot = "daemon.xpc.latestSnapshot";
    static constexpr std::string_view daemonXPCSampleNow = "daemon.xpc.sampleNow";
    static constexpr std::string_view daemonSampleRun = "daemon.sample.run";
    static constexpr std::string_view daemonSampleProcessSampler = "daemon.sample.processSampler";
    // Not the same row as "daemon.inputBuilder.build" below; adding up everything that contains
    // "inputBuilder" would mix the two groups.
    static constexpr std::string_view daemonSampleInputBuilder = "daemon.sample.inputBuilder";
    static constexpr std::string_view daemonSampleAttribution = "daemon.sample.attribution";
    static constexpr std::string_view daemonSampleStoreSnapshot = "daemon.sample.storeSnapshot";
    static constexpr std::string_view daemonSampleEncode = "daemon.sample.encodeResponse";
    // Members say daemonInput where the strings say "daemon.inputBuilder."; the six names up to
    // mergeProcesses share that prefix.
    static constexpr std::string_view daemonInputBuild = "daemon.inputBuilder.build";
    static constexpr std::string_view daemonInputPowermetrics = "daemon.inputBuilder.powermetrics";
    static constexpr std::string_view daemonInputBatteryStatus =
        "daemon.inputBuilder.batteryStatus";
    static constexpr std::string_view daemonInputDisplayEstimate =
        "daemon.inputBuilder.displayEstimate";
    static constexpr std::string_view daemonInputUSBEstimate = "daemon.inputBuilder.usbEstimate";
    static constexpr std::string_view daemonInputProcessMerge =
        "daemon.inputBuilder.mergeProcesses";
    // These five use "daemon.processSampler.", whereas "daemon.sample.processSampler" above
    // belongs to the "daemon.sample." group.
    static constexpr std::string_view daemonProcessSamplerRun = "daemon.processSampler.run";
    static constexpr std::string_view daemonProcessSamplerPS = "daemon.processSampler.psCommand";
    static constexpr std::string_view daemonProcessSamplerParse = "daemon.processSampler.parse";
    static constexpr std::string_view daemonProcessSamplerResolve =
        "daemon.processSampler.resolveMetadata";
    static constexpr std::string_view daemonProcessSamplerSort = "daemon.processSampler.sortTop";
    // The members drop the app prefix but the strings keep it, so "app.details." also collects
    // these five along with the graph, process and icon names. They stand after the daemon names,
    // so a list in declaration order is not grouped by prefix.
    static constexpr std::string_view detailsPipelineRebuild = "app.details.pipeline.rebuild";
    static constexpr std::string_view detailsPipelineWindowFilter =
        "app.details.pipeline.windowFilter";
    static constexpr std::string_view detailsPipelineNaming = "app.details.pipeline.naming";
    static constexpr std::string_view detailsPipelineAggregation =
        "app.details.pipeline.aggregation";
    static constexpr std::string_view detailsPipelineChartBuild = "app.details.pipeline.chartBuild";
};

// Every span name, in declaration order (for trace tools and checks).
const std::array<std::string_view, 67>& benchmarkComponentNames();

} // namespace voltaro
