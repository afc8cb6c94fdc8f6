#pragma once

#include <chrono>
#include <memory>

#include "update/latest_update_query.h"
#include "update/updater_engine.h"

namespace voltaro {

// Checks the update feed and reports the newest applicable release, or that the installed
// version is current. It downloads and installs nothing; the automatic-download setting is
// only kept. Automatic checks, while enabled and started, run after a first delay and then at
// a fixed interval. Only releases without a channel are offered.
class FeedUpdaterEngine final : public UpdaterEngine {
public:
    struct Options {
        std::chrono::nanoseconds firstAutomaticCheckDelay = std::chrono::minutes(1);
        std::chrono::nanoseconds automaticCheckInterval = std::chrono::hours(24);
    };

    FeedUpdaterEngine(Url feedURL, AppVersion installedVersion,
                      std::shared_ptr<AppcastFetching> fetcher, UpdaterServices services);
    FeedUpdaterEngine(Url feedURL, AppVersion installedVersion,
                      std::shared_ptr<AppcastFetching> fetcher, UpdaterServices services,
                      Options options);
    ~FeedUpdaterEngine() override;
    FeedUpdaterEngine(const FeedUpdaterEngine&) = delete;
    FeedUpdaterEngine& operator=(const FeedUpdaterEngine&) = delete;

    void startUpdater() override;
    void checkForUpdates() override;
    void checkForUpdatesInBackground() override;
    bool canCheckForUpdates() const override { return started_ && !checking_; }
    bool automaticallyChecksForUpdates() const override { return automaticallyChecks_; }
    void setAutomaticallyChecksForUpdates(bool enabled) override;
    bool automaticallyDownloadsUpdates() const override { return automaticallyDownloads_; }
    void setAutomaticallyDownloadsUpdates(bool enabled) override {
        automaticallyDownloads_ = enabled;
    }
    Signal<const UpdateCheckReport&>& checkReports() override { return reports_; }

private:
    void beginCheck(bool userInitiated);
    void finishCheck(std::optional<AvailableAppUpdate> update, std::exception_ptr error);
    void scheduleAutomaticCheck(std::chrono::nanoseconds delay);

    Url feedURL_;
    AppVersion installedVersion_;
    std::shared_ptr<AppcastFetching> fetcher_;
    UpdaterServices services_;
    Options options_;
    bool started_ = false;
    bool checking_ = false;
    bool checkIsUserInitiated_ = false;
    bool automaticallyChecks_ = false;
    bool automaticallyDownloads_ = false;
    DelayedTaskHandle nextAutomaticCheck_;
    Signal<const UpdateCheckReport&> reports_;
    // Callbacks that outlive the engine find this expired and do nothing.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace voltaro
