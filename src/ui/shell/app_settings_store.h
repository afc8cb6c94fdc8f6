#pragma once

#include "core/sampling_config.h"

#include <QObject>

#include <memory>

class QSettings;

namespace voltaro {

class NotificationCenter;

// The user's two stored settings: what the status item shows and the polling interval. Both are
// read once, when the store is made; a changed value is published (Qt signals), written back to
// the settings file and announced on the notification centre. Main thread only.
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

    // The application's store, over the user's settings file, posting on the default centre.
    // Created on first use (after the QApplication exists).
    static AppSettingsStore& shared();

    // A store over `settings` (tests give their own file), posting on `center`.
    AppSettingsStore(std::unique_ptr<QSettings> settings, NotificationCenter& center,
                     QObject* parent = nullptr);
    ~AppSettingsStore() override;

    const ToolbarDisplaySettings& toolbarDisplay() const { return toolbarDisplay_; }
    // Always within 1...60.
    double appleSiliconPollingInterval() const { return pollingInterval_; }

    // Publishes, stores and announces `value` when it differs from the current one.
    void updateToolbarDisplay(const ToolbarDisplaySettings& value);
    // Holds `seconds` to 1...60 (NaN gives 1); publishes, stores and announces a change.
    void updateAppleSiliconPollingInterval(double seconds);

    // The interval a stored value stands for: above 0, held to 1...60; anything else 1.
    static double pollingIntervalFromStored(double stored);
    static double clampPollingInterval(double seconds);

Q_SIGNALS:
    // Emitted after the new value is set, before it is written.
    void toolbarDisplayChanged(const voltaro::ToolbarDisplaySettings& value);
    void appleSiliconPollingIntervalDidChange(double seconds);

private:
    void persistToolbarDisplay(const ToolbarDisplaySettings& value);

    std::unique_ptr<QSettings> settings_;
    NotificationCenter& center_;
    ToolbarDisplaySettings toolbarDisplay_;
    double pollingInterval_ = minimumPollingInterval;
};

} // namespace voltaro
