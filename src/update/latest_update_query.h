#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/executors.h"
#include "core/url.h"
#include "update/app_version.h"
#include "update/appcast_feed.h"
#include "update/appcast_fetching.h"
#include "update/system_version.h"
#include "update/update_availability_evaluator.h"

namespace voltaro {

// What the updater runs on: the main thread, a pool for the blocking fetch, the system version.
struct UpdaterServices {
    MainExecutor* mainExecutor = nullptr;
    BackgroundExecutor* backgroundExecutor = nullptr;
    std::shared_ptr<const SystemVersionReader> systemVersion;
};

// Either the update to offer (absent: none applies) or the error of the fetch, unchanged.
using LatestUpdateCompletion =
    std::function<void(std::optional<AvailableAppUpdate> update, std::exception_ptr error)>;

// Fetches the feed on the background executor, then, back on the main executor, reads the
// running system's version and picks the update to offer. `completion` runs on the main
// executor. Nothing is cached between calls.
void queryLatestAvailableUpdate(const UpdaterServices& services,
                                std::shared_ptr<AppcastFetching> fetcher, Url feedURL,
                                AppVersion installedVersion, std::set<std::string> allowedChannels,
                                UpdateAvailabilityEvaluator evaluator,
                                LatestUpdateCompletion completion);

} // namespace voltaro
