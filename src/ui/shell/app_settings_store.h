#pragma once

#include "core/sampling_config.h"

#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>

class QSettings;

namespace voltaro {

class NotificationCenter;

// The user's two stored settings: what the status item shows and the polling interval. Both are
// read once, when the store is made; a changed value is written to the settings file, then
// published (Qt signals) and announced on the notification centre. A change the file did not
// take (read-only folder, full disk) is not published: the previous value stays, and
// saveFailed says so. Main thread only.
class AppSettingsStore final : public QObject {
    Q_OBJECT

public:
    static constexpr const char* toolbarDisplayKey = "VTR.toolbarDisplaySettings";
    static constexpr const char* pollingIntervalKey = "VTR.appleSiliconPollingInterval";
    static constexpr const char* toolbarDisplaySettingsChanged =
        "VTR.toolbarDisplaySettingsChanged";
    static constexpr const char* appleSiliconPollingIntervalChanged =
        pollingIntervalChangedNotificationName;
    static constexpr double minimumPollingInterval = 1.0;
    static constexpr double maximumPollingInterval = 60.0;

    // Settings files hold two short values; anything larger is not one.
    static constexpr qint64 maxFileBytes = 1 << 20;

    // The application's store, over the user's settings file, posting on the default centre.
    // Created on first use (after the QApplication exists).
    static AppSettingsStore& shared();

    // A settings object over `file`. Reading a FIFO or a device would block start-up, and a huge
    // file stall it: unless `file` is a regular file of at most maxFileBytes (or absent), it is
    // set aside unread as "<file>.unreadable" (logged) and the settings begin empty.
    static std::unique_ptr<QSettings> openFile(const QString& file);

    // A store over `settings` (tests give their own file), posting on `center`.
    AppSettingsStore(std::unique_ptr<QSettings> settings, NotificationCenter& center,
                     QObject* parent = nullptr);
    ~AppSettingsStore() override;

    const ToolbarDisplaySettings& toolbarDisplay() const { return toolbarDisplay_; }
    // Always within 1...60.
    double appleSiliconPollingInterval() const { return pollingInterval_; }

    // Stores, publishes and announces `value` when it differs from the current one.
    void updateToolbarDisplay(const ToolbarDisplaySettings& value);
    // Holds `seconds` to 1...60 (NaN gives 1); stores, publishes and announces a change.
    void updateAppleSiliconPollingInterval(double seconds);

    // Why the last change could not be saved; empty after a change that was saved.
    const QString& lastSaveError() const { return lastSaveError_; }

    // The interval a stored value stands for: above 0, held to 1...60; anything else 1.
    static double pollingIntervalFromStored(double stored);
    static double clampPollingInterval(double seconds);

Q_SIGNALS:
    // Emitted once the new value is saved and set.
    void toolbarDisplayChanged(const voltaro::ToolbarDisplaySettings& value);
    void appleSiliconPollingIntervalDidChange(double seconds);
    // A change was not saved and the previous value kept; `message` says why, for the user.
    void saveFailed(const QString& message);

private:
    bool persistToolbarDisplay(const ToolbarDisplaySettings& value);
    // A file QSettings cannot parse is set aside as "<file>.unreadable" and a new one begun
    // (logged); true when that happened.
    bool startAfreshIfUnreadable();
    // The same for a file that is no longer one openFile would read.
    void startAfreshIfUnsafe();
    // Writes `value` under `key` and syncs; on failure goes back to what the file holds,
    // records and reports the error, and returns false.
    bool save(const char* key, const QVariant& value);

    std::unique_ptr<QSettings> settings_;
    NotificationCenter& center_;
    ToolbarDisplaySettings toolbarDisplay_;
    double pollingInterval_ = minimumPollingInterval;
    QString lastSaveError_;
};

} // namespace voltaro
