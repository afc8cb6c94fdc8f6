#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/signal.h"
#include "update/appcast_fetching.h"
#include "update/latest_update_query.h"
#include "update/update_availability_evaluator.h"
#include "update/updater_bundle_configuration.h"
#include "update/updater_engine.h"

namespace voltaro {

// Makes the updater engine for a configuration; called at most once, on first use.
using UpdaterEngineFactory =
    std::function<std::unique_ptr<UpdaterEngine>(const UpdaterBundleConfiguration&)>;

// Holds the updater configuration and drives the updater engine when there is one. Without a
// configuration it never creates an engine, logs where the user or start-up expects an effect,
// and answers every query with false. Main thread only.
class DirectDownloadUpdaterController {
public:
    // Creates nothing of the engine yet. Without `engineFactory`, the engine is a
    // FeedUpdaterEngine over `appcastFetcher`.
    DirectDownloadUpdaterController(std::optional<UpdaterBundleConfiguration> configuration,
                                    std::shared_ptr<AppcastFetching> appcastFetcher,
                                    UpdaterServices services,
                                    UpdaterEngineFactory engineFactory = nullptr);
    ~DirectDownloadUpdaterController();
    DirectDownloadUpdaterController(const DirectDownloadUpdaterController&) = delete;
    DirectDownloadUpdaterController& operator=(const DirectDownloadUpdaterController&) = delete;

    const std::optional<UpdaterBundleConfiguration>& configuration() const {
        return configuration_;
    }
    bool isEnabled() const { return configuration_.has_value(); }

    bool canCheckForUpdates();
    bool automaticallyChecksForUpdates();
    void setAutomaticallyChecksForUpdates(bool enabled);
    bool automaticallyDownloadsUpdates();
    void setAutomaticallyDownloadsUpdates(bool enabled);

    void start();
    void checkForUpdates();
    void checkForUpdatesInBackground();

    // Fetches the configured feed and picks the update to offer for these channels. Without a
    // configuration the answer is "no update" and no request is made. `completion` runs on the
    // main thread, later, with the update or the fetch's error unchanged.
    void fetchLatestAvailableUpdate(std::set<std::string> allowedChannels,
                                    LatestUpdateCompletion completion);

    // The engine's check results, for the interface to show.
    Signal<const UpdateCheckReport&>& updateCheckReports() { return reports_; }

private:
    // The engine, created on first use. Call only with a configuration.
    UpdaterEngine& brisolController();

    std::optional<UpdaterBundleConfiguration> configuration_;
    std::shared_ptr<AppcastFetching> appcastFetcher_;
    UpdateAvailabilityEvaluator evaluator_;
    UpdaterServices services_;
    UpdaterEngineFactory engineFactory_;
    Signal<const UpdateCheckReport&> reports_;
    std::unique_ptr<UpdaterEngine> brisolController_;
    ScopedConnection engineReports_;
};

} // namespace voltaro
