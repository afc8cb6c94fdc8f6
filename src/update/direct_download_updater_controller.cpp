/*
 * Forwards update commands and settings to an engine that is made on first use, and only when a
 * configuration is present. Each path to the engine tests the configuration first, because making
 * the engine dereferences it. The engine's reports are emitted again through this object's own
 * signal, so listeners can connect before an engine exists. Fetching the latest update bypasses
 * the engine and queries the feed directly.
 */
#include "update/direct_download_updater_controller.h"

#include "runtime/runtime_log.h"
#include "update/feed_updater_engine.h"

namespace voltaro {

namespace {
constexpr std::string_view kLogComponent = "Updater";
}

DirectDownloadUpdaterController::DirectDownloadUpdaterController(
    std::optional<UpdaterBundleConfiguration> configuration,
    std::shared_ptr<AppcastFetching> appcastFetcher, UpdaterServices services,
    UpdaterEngineFactory engineFactory)
    : configuration_(std::move(configuration)), appcastFetcher_(std::move(appcastFetcher)),
      services_(std::move(services)), engineFactory_(std::move(engineFactory)) {}

DirectDownloadUpdaterController::~DirectDownloadUpdaterController() = default;

UpdaterEngine& DirectDownloadUpdaterController::brisolController() {
    if (!brisolController_) {
        if (engineFactory_) {
            brisolController_ = engineFactory_(*configuration_);
        } else {
            // The fetcher and services are copied, not moved, because fetchLatestAvailableUpdate()
            // keeps using them.
            brisolController_ = std::make_unique<FeedUpdaterEngine>(
                configuration_->feedURL, configuration_->installedVersion, appcastFetcher_,
                services_);
        }
        // Connected once, together with the engine's creation, so each report is passed on a
        // single time. The connection is declared after the engine and is therefore destroyed
        // before it.
        engineReports_ = brisolController_->checkReports().connect(
            [this](const UpdateCheckReport& report) { reports_.emit(report); });
    }
    return *brisolController_;
}

bool DirectDownloadUpdaterController::canCheckForUpdates() {
    // The short circuit keeps a missing configuration from reaching brisolController(). With a
    // configuration, even this query creates the engine.
    return configuration_ && brisolController().canCheckForUpdates();
}

bool DirectDownloadUpdaterController::automaticallyChecksForUpdates() {
    return configuration_ && brisolController().automaticallyChecksForUpdates();
}

void DirectDownloadUpdaterController::setAutomaticallyChecksForUpdates(bool enabled) {
    // Without a configuration the value is dropped, and the getter goes on answering false.
    if (configuration_) {
        brisolController().setAutomaticallyChecksForUpdates(enabled);
    }
}

bool DirectDownloadUpdaterController::automaticallyDownloadsUpdates() {
    return configuration_ && brisolController().automaticallyDownloadsUpdates();
}

void DirectDownloadUpdaterController::setAutomaticallyDownloadsUpdates(bool enabled) {
    if (configuration_) {
        brisolController().setAutomaticallyDownloadsUpdates(enabled);
    }
}

void DirectDownloadUpdaterController::start() {
    if (!configuration_) {
        RuntimeLog::info(
            kLogComponent,
            "Direct-download updater disabled because BRFeedURL or BRPublicEDKey is missing.");
        return;
    }
    // Creating the engine does not start it. A FeedUpdaterEngine answers a manual check made
    // before this call with a failure report.
    brisolController().startUpdater();
    RuntimeLog::info(kLogComponent,
                     "Brisol updater started for feed " + configuration_->feedURL.toString());
}

void DirectDownloadUpdaterController::checkForUpdates() {
    if (!configuration_) {
        RuntimeLog::info(kLogComponent,
                         "Ignoring manual check because the direct-download updater is disabled.");
        return;
    }
    brisolController().checkForUpdates();
}

void DirectDownloadUpdaterController::checkForUpdatesInBackground() {
    if (configuration_) {
        brisolController().checkForUpdatesInBackground();
    }
}

void DirectDownloadUpdaterController::fetchLatestAvailableUpdate(
    std::set<std::string> allowedChannels, LatestUpdateCompletion completion) {
    if (!configuration_) {
        // Posted rather than called here, so the caller sees the same later completion as on the
        // fetching path.
        services_.mainExecutor->post(
            [completion = std::move(completion)] { completion(std::nullopt, nullptr); });
        return;
    }
    // The result goes to the completion alone; nothing is emitted on reports_.
    queryLatestAvailableUpdate(services_, appcastFetcher_, configuration_->feedURL,
                               configuration_->installedVersion, std::move(allowedChannels),
                               evaluator_, std::move(completion));
}

} // namespace voltaro
