/*
 * Runs one feed check at a time and reports the outcome through a signal. Manual, background and
 * timed checks share one path: beginCheck marks the engine busy, and finishCheck clears the mark,
 * plans the next timed check and emits the report. Callbacks given to the executors hold a weak
 * reference to alive_, so they can tell whether the engine still exists. The flags have no lock,
 * so calls belong on the main executor's thread.
 */
#include "update/feed_updater_engine.h"

#include <set>
#include <string>

namespace voltaro {

FeedUpdaterEngine::FeedUpdaterEngine(Url feedURL, AppVersion installedVersion,
                                     std::shared_ptr<AppcastFetching> fetcher,
                                     UpdaterServices services)
    : FeedUpdaterEngine(std::move(feedURL), std::move(installedVersion), std::move(fetcher),
                        std::move(services), Options{}) {}

FeedUpdaterEngine::FeedUpdaterEngine(Url feedURL, AppVersion installedVersion,
                                     std::shared_ptr<AppcastFetching> fetcher,
                                     UpdaterServices services, Options options)
    : feedURL_(std::move(feedURL)), installedVersion_(std::move(installedVersion)),
      fetcher_(std::move(fetcher)), services_(std::move(services)), options_(options) {}

FeedUpdaterEngine::~FeedUpdaterEngine() {
    // This covers only the timer. A query already under way runs on, and its completion finds
    // alive_ expired.
    nextAutomaticCheck_.cancel();
}

void FeedUpdaterEngine::startUpdater() {
    // A second start would otherwise plan a second timer.
    if (started_) {
        return;
    }
    started_ = true;
    if (automaticallyChecks_) {
        scheduleAutomaticCheck(options_.firstAutomaticCheckDelay);
    }
}

void FeedUpdaterEngine::checkForUpdates() {
    // A manual check before the start gets a failure report, whereas the background variant stays
    // silent.
    if (!started_) {
        UpdateCheckReport report;
        report.outcome = UpdateCheckReport::Outcome::failed;
        report.userInitiated = true;
        report.errorDescription = "The updater has not been started.";
        reports_.emit(report);
        return;
    }
    if (checking_) {
        // The running check answers the user.
        checkIsUserInitiated_ = true;
        return;
    }
    beginCheck(true);
}

void FeedUpdaterEngine::checkForUpdatesInBackground() {
    if (canCheckForUpdates()) {
        beginCheck(false);
    }
}

void FeedUpdaterEngine::setAutomaticallyChecksForUpdates(bool enabled) {
    // Setting the same value again must leave the timer alone, or each call would push the next
    // check back by the first delay.
    if (enabled == automaticallyChecks_) {
        return;
    }
    automaticallyChecks_ = enabled;
    nextAutomaticCheck_.cancel();
    nextAutomaticCheck_ = {};
    if (enabled && started_) {
        scheduleAutomaticCheck(options_.firstAutomaticCheckDelay);
    }
}

void FeedUpdaterEngine::scheduleAutomaticCheck(std::chrono::nanoseconds delay) {
    nextAutomaticCheck_ =
        services_.mainExecutor->postDelayed(delay, [this, alive = std::weak_ptr<int>(alive_)] {
            // The alive test comes first because reading automaticallyChecks_ goes through this,
            // which may be gone.
            if (alive.expired() || !automaticallyChecks_) {
                return;
            }
            if (checking_) {
                // The running check reschedules when it ends.
                return;
            }
            beginCheck(false);
        });
}

void FeedUpdaterEngine::beginCheck(bool userInitiated) {
    checking_ = true;
    checkIsUserInitiated_ = userInitiated;
    // The empty set names no channel to allow. The flags are set before this call, so further
    // requests already find the engine busy.
    queryLatestAvailableUpdate(
        services_, fetcher_, feedURL_, installedVersion_, std::set<std::string>{},
        UpdateAvailabilityEvaluator{},
        [this, alive = std::weak_ptr<int>(alive_)](std::optional<AvailableAppUpdate> update,
                                                   std::exception_ptr error) {
            if (!alive.expired()) {
                finishCheck(std::move(update), error);
            }
        });
}

void FeedUpdaterEngine::finishCheck(std::optional<AvailableAppUpdate> update,
                                    std::exception_ptr error) {
    UpdateCheckReport report;
    // Read before the reset below. A manual request made during a timed check has set this flag,
    // so that check's report counts as user-initiated.
    report.userInitiated = checkIsUserInitiated_;
    checking_ = false;
    checkIsUserInitiated_ = false;
    if (error) {
        report.outcome = UpdateCheckReport::Outcome::failed;
        // Rethrowing is the way to get at the message inside an exception_ptr.
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            report.errorDescription = e.what();
        } catch (...) {
            report.errorDescription = "Unknown error";
        }
    } else if (update) {
        report.outcome = UpdateCheckReport::Outcome::updateAvailable;
        report.update = std::move(update);
    } else {
        report.outcome = UpdateCheckReport::Outcome::upToDate;
    }
    // The interval counts from the end of the latest check, whatever started it and even if it
    // failed. With 24 hours, a manual check ending at 15:00 moves the next timed one to 15:00 the
    // following day; the timer still pending is cancelled first so that two never run side by
    // side.
    if (automaticallyChecks_) {
        nextAutomaticCheck_.cancel();
        scheduleAutomaticCheck(options_.automaticCheckInterval);
    }
    // Emitted last, when the busy mark is cleared, so a listener may start another check from its
    // handler.
    reports_.emit(report);
}

} // namespace voltaro
