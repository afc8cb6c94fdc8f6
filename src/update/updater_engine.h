#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/signal.h"
#include "update/appcast_feed.h"

namespace voltaro {

// The result of one update check.
struct UpdateCheckReport {
    enum class Outcome { updateAvailable, upToDate, failed };

    Outcome outcome = Outcome::upToDate;
    // Asked for by the user (answer every outcome) rather than a background check.
    bool userInitiated = false;
    // For `updateAvailable`: the release (version, title, release notes, download link).
    std::optional<AvailableAppUpdate> update;
    // For `failed`: what went wrong.
    std::string errorDescription;

    friend bool operator==(const UpdateCheckReport&, const UpdateCheckReport&) = default;
};

// The updater proper: checks the feed and reports. Created unstarted; main thread only.
class UpdaterEngine {
public:
    virtual ~UpdaterEngine() = default;

    virtual void startUpdater() = 0;
    // A check the user asked for.
    virtual void checkForUpdates() = 0;
    virtual void checkForUpdatesInBackground() = 0;
    // Started and not already checking.
    virtual bool canCheckForUpdates() const = 0;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool enabled) = 0;
    virtual bool automaticallyDownloadsUpdates() const = 0;
    virtual void setAutomaticallyDownloadsUpdates(bool enabled) = 0;

    // Emitted on the main thread at the end of every check.
    virtual Signal<const UpdateCheckReport&>& checkReports() = 0;
};

} // namespace voltaro
