#pragma once

#include "collectors/process_terminator.h"
#include "core/aggregation_page.h"
#include "core/date.h"
#include "core/drain_snapshot.h"
#include "core/executors.h"
#include "core/graph_types.h"
#include "core/sampling_config.h"
#include "core/snapshot_history_read_model.h"
#include "sampling/live_surface_state.h"
#include "sampling/metrics_daemon_installer.h"
#include "sampling/sampling_coordinator.h"
#include "sampling/shared_snapshot_history.h"
#include "store/estimate_tracking.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace voltaro {

// What the view model asks of the sampling coordinator. Every call blocks until done; the view
// model makes them off the main thread.
class LiveSampling {
public:
    virtual ~LiveSampling() = default;
    virtual SamplingOutput sample(bool forceImmediate) = 0;
    virtual void start(const SamplingConfig& config) = 0;
    virtual void setAppleSiliconPollingInterval(double seconds) = 0;
    virtual bool setLowPowerMode(bool enabled) = 0;
    virtual bool wakeDaemon() = 0;
    // Each target with the start time its row was sampled with, where known.
    virtual ProcessTerminationResult
    terminateProcesses(const std::vector<ProcessTerminationTarget>& targets) = 0;
};

class CoordinatorLiveSampling final : public LiveSampling {
public:
    explicit CoordinatorLiveSampling(std::shared_ptr<SamplingCoordinator> coordinator)
        : coordinator_(std::move(coordinator)) {}
    SamplingOutput sample(bool forceImmediate) override {
        return coordinator_->sample(forceImmediate);
    }
    void start(const SamplingConfig& config) override { coordinator_->start(config); }
    void setAppleSiliconPollingInterval(double seconds) override {
        coordinator_->setAppleSiliconPollingInterval(seconds);
    }
    bool setLowPowerMode(bool enabled) override { return coordinator_->setLowPowerMode(enabled); }
    bool wakeDaemon() override { return coordinator_->wakeDaemon(); }
    ProcessTerminationResult
    terminateProcesses(const std::vector<ProcessTerminationTarget>& targets) override {
        return coordinator_->terminateProcessInstances(targets);
    }

private:
    std::shared_ptr<SamplingCoordinator> coordinator_;
};

// The read side of the snapshot database, as the view model uses it. Blocking; never throws.
class SnapshotHistoryReading {
public:
    virtual ~SnapshotHistoryReading() = default;
    virtual SnapshotHistoryReadModel fetchHistoryReadModel(std::int64_t limit) = 0;
    virtual std::vector<DrainSnapshot> fetchSnapshotsInWindow(double windowSeconds,
                                                              std::int64_t maxRows,
                                                              std::optional<Date> anchor) = 0;
    // The window up to the newest row as fetchSnapshotsInWindow chooses it, only the chosen
    // rows stamped before `chosenBefore` (all when absent).
    virtual std::vector<DrainSnapshot> fetchNewestWindowBefore(double windowSeconds,
                                                               std::int64_t maxRows,
                                                               std::optional<Date> chosenBefore) {
        auto rows = fetchSnapshotsInWindow(windowSeconds, maxRows, std::nullopt);
        if (chosenBefore) {
            std::erase_if(
                rows, [&](const DrainSnapshot& row) { return !(row.timestamp < *chosenBefore); });
        }
        return rows;
    }
    virtual std::vector<EstimateTrackingRow> fetchEstimateRows(std::int64_t limit) = 0;
    // Every stored snapshot of the `windowSeconds` up to the anchor as the energy aggregation
    // reads it, and the source flags of the process rows it chooses.
    virtual AggregationPage fetchAggregationPage(double windowSeconds, Date anchor) = 0;
    virtual std::vector<std::vector<std::string>>
    fetchSourceFlags(const std::vector<ProcessRowKey>& keys) = 0;
    // Drops what window reads keep between calls; for when the details window closes.
    virtual void releaseReadCaches() {}
    // The database file, for the start-up log line.
    virtual std::string databasePath() const = 0;
};

class SharedSnapshotHistoryReading final : public SnapshotHistoryReading {
public:
    explicit SharedSnapshotHistoryReading(std::shared_ptr<SharedSnapshotHistory> history)
        : history_(std::move(history)) {}
    SnapshotHistoryReadModel fetchHistoryReadModel(std::int64_t limit) override {
        return history_->fetchHistoryReadModel(limit);
    }
    std::vector<DrainSnapshot> fetchSnapshotsInWindow(double windowSeconds, std::int64_t maxRows,
                                                      std::optional<Date> anchor) override {
        return history_->fetchSnapshotsInWindow(windowSeconds, maxRows, anchor);
    }
    std::vector<DrainSnapshot> fetchNewestWindowBefore(double windowSeconds, std::int64_t maxRows,
                                                       std::optional<Date> chosenBefore) override {
        return history_->fetchNewestWindowBefore(windowSeconds, maxRows, chosenBefore);
    }
    std::vector<EstimateTrackingRow> fetchEstimateRows(std::int64_t limit) override {
        return history_->fetchEstimateRows(limit);
    }
    AggregationPage fetchAggregationPage(double windowSeconds, Date anchor) override {
        return history_->fetchAggregationPage(windowSeconds, anchor);
    }
    std::vector<std::vector<std::string>>
    fetchSourceFlags(const std::vector<ProcessRowKey>& keys) override {
        return history_->fetchSourceFlags(keys);
    }
    void releaseReadCaches() override { history_->releaseReadCaches(); }
    std::string databasePath() const override { return history_->databaseURL(); }

private:
    std::shared_ptr<SharedSnapshotHistory> history_;
};

// Registration of the privileged helper. Blocking (a repair waits seconds).
class HelperInstalling {
public:
    virtual ~HelperInstalling() = default;
    virtual MetricsDaemonInstallResult ensureRegistered() = 0;
    // Nothing when no repair applies.
    virtual std::optional<MetricsDaemonInstallResult> repairEnabledHelperRegistration() = 0;
    // The helper's last error line from its log; empty when there is none. Blocking.
    virtual std::string lastHelperErrorLine() { return {}; }
};

class MetricsDaemonInstallerHelper final : public HelperInstalling {
public:
    explicit MetricsDaemonInstallerHelper(std::shared_ptr<MetricsDaemonInstaller> installer)
        : installer_(std::move(installer)) {}
    MetricsDaemonInstallResult ensureRegistered() override {
        return installer_->ensureRegistered();
    }
    std::optional<MetricsDaemonInstallResult> repairEnabledHelperRegistration() override {
        return installer_->repairEnabledHelperRegistration();
    }
    std::string lastHelperErrorLine() override {
        // The hint reads "<lead-in>: <line>"; the user sees the line alone.
        std::string hint = installer_->recentDaemonErrorHint();
        if (const auto colon = hint.find(": "); colon != std::string::npos) {
            hint.erase(0, colon + 2);
        }
        return hint;
    }

private:
    std::shared_ptr<MetricsDaemonInstaller> installer_;
};

// Where the view model sends blocking work; the results come back through the main executor.
class WorkQueue {
public:
    virtual ~WorkQueue() = default;
    virtual void post(Task task) = 0;
};

// One task at a time, in the order posted.
class SerialWorkQueue final : public WorkQueue {
public:
    void post(Task task) override { executor_.post(std::move(task)); }

private:
    SerialExecutor executor_;
};

// A small pool for detached work.
class PoolWorkQueue final : public WorkQueue {
public:
    explicit PoolWorkQueue(std::size_t threadCount) : executor_(threadCount) {}
    void post(Task task) override { executor_.post(std::move(task)); }

private:
    BackgroundExecutor executor_;
};

// An application the desktop reports as running.
struct RunningApplicationEntry {
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> bundlePath;
    std::int32_t processIdentifier = 0;
};

} // namespace voltaro
