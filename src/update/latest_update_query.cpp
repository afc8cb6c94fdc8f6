/*
 * Runs one update query in two hops: the blocking fetch on the background executor, then the
 * evaluation and the completion on the main one. An exception from the fetch crosses between the
 * threads as an exception_ptr.
 */
#include "update/latest_update_query.h"

namespace voltaro {

void queryLatestAvailableUpdate(const UpdaterServices& services,
                                std::shared_ptr<AppcastFetching> fetcher, Url feedURL,
                                AppVersion installedVersion, std::set<std::string> allowedChannels,
                                UpdateAvailabilityEvaluator evaluator,
                                LatestUpdateCompletion completion) {
    // Everything is captured by value because the caller's arguments may be gone when the task
    // runs. The executor is a raw pointer and must outlive the queued work.
    services.backgroundExecutor->post([main = services.mainExecutor,
                                       systemVersion = services.systemVersion,
                                       fetcher = std::move(fetcher), feedURL = std::move(feedURL),
                                       installedVersion = std::move(installedVersion),
                                       allowedChannels = std::move(allowedChannels), evaluator,
                                       completion = std::move(completion)] {
        std::optional<AppcastFeed> feed;
        std::exception_ptr error;
        // Catching everything ensures that a failed fetch still leads to the completion.
        try {
            feed = fetcher->fetchAppcast(feedURL);
        } catch (...) {
            error = std::current_exception();
        }
        main->post([systemVersion, feed = std::move(feed), error, installedVersion, allowedChannels,
                    evaluator, completion] {
            // The feed is absent when there is an error, so this test must precede the dereference
            // below.
            if (error) {
                completion(std::nullopt, error);
                return;
            }
            const std::string currentOSVersion = systemVersion->current().text();
            completion(evaluator.latestAvailableUpdate(*feed, installedVersion, currentOSVersion,
                                                       allowedChannels),
                       nullptr);
        });
    });
}

} // namespace voltaro
