#include "ui/shell/app_settings_store.h"

#include "core/json_coding.h"
#include "platform/notification_center.h"
#include "runtime/runtime_log.h"

#include <QByteArray>
#include <QFile>
#include <QSettings>
#include <QVariant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace voltaro {
namespace {

// The stored display choice: JSON data with all three Boolean members, else the default. Text
// that is not stored as data (a hand-edited file) counts as no data.
ToolbarDisplaySettings loadToolbarDisplay(const QSettings& settings) {
    const QVariant stored = settings.value(AppSettingsStore::toolbarDisplayKey);
    if (stored.typeId() != QMetaType::QByteArray) {
        return ToolbarDisplaySettings::defaultSettings();
    }
    const QByteArray data = stored.toByteArray();
    try {
        const auto json = nlohmann::json::parse(data.constBegin(), data.constEnd());
        return fromJson<ToolbarDisplaySettings>(json);
    } catch (const std::exception&) {
        return ToolbarDisplaySettings::defaultSettings();
    }
}

// The stored interval as a number; absent or unreadable reads as 0. Settings files keep numbers
// as text, so a stored double comes back as a string.
double loadStoredInterval(const QSettings& settings) {
    const QVariant stored = settings.value(AppSettingsStore::pollingIntervalKey);
    if (!stored.isValid()) {
        return 0.0;
    }
    bool ok = false;
    const double value = stored.toDouble(&ok);
    return ok ? value : 0.0;
}

} // namespace

bool AppSettingsStore::startAfreshIfUnreadable() {
    if (settings_->status() != QSettings::FormatError) {
        return false;
    }
    // QSettings never writes over a file it could not parse, so every later change would fail:
    // the file is kept aside and a new one begins with the defaults.
    const QString file = settings_->fileName();
    const QSettings::Format format = settings_->format();
    settings_.reset();
    const QString aside = file + QStringLiteral(".unreadable");
    QFile::remove(aside);
    if (!QFile::rename(file, aside)) {
        QFile::remove(file);
    }
    settings_ = std::make_unique<QSettings>(file, format);
    RuntimeLog::warn("Settings", fmt::format("{} could not be read; starting with the default "
                                             "settings (the old file is {}).",
                                             file.toStdString(), aside.toStdString()));
    return true;
}

AppSettingsStore& AppSettingsStore::shared() {
    static AppSettingsStore* store = new AppSettingsStore(
        std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                    QStringLiteral("Voltaro"), QStringLiteral("Voltaro")),
        NotificationCenter::defaultCenter());
    return *store;
}

AppSettingsStore::AppSettingsStore(std::unique_ptr<QSettings> settings, NotificationCenter& center,
                                   QObject* parent)
    : QObject(parent), settings_(std::move(settings)), center_(center) {
    (void)settings_->value(toolbarDisplayKey); // reads the file, which sets the status
    startAfreshIfUnreadable();
    toolbarDisplay_ = loadToolbarDisplay(*settings_);
    pollingInterval_ = pollingIntervalFromStored(loadStoredInterval(*settings_));
}

AppSettingsStore::~AppSettingsStore() = default;

double AppSettingsStore::pollingIntervalFromStored(double stored) {
    // Written so that NaN (and 0, negatives) fall to the minimum.
    if (!(stored > 0.0)) {
        return minimumPollingInterval;
    }
    return clampPollingInterval(stored);
}

double AppSettingsStore::clampPollingInterval(double seconds) {
    if (!(seconds >= minimumPollingInterval)) {
        return minimumPollingInterval; // below 1, or NaN
    }
    if (seconds > maximumPollingInterval) {
        return maximumPollingInterval;
    }
    return seconds;
}

void AppSettingsStore::updateAppleSiliconPollingInterval(double seconds) {
    const double clamped = clampPollingInterval(seconds);
    if (clamped == pollingInterval_) {
        return;
    }
    if (!save(pollingIntervalKey, clamped)) {
        return;
    }
    pollingInterval_ = clamped;
    Q_EMIT appleSiliconPollingIntervalDidChange(clamped);
    center_.post(appleSiliconPollingIntervalChanged);
}

void AppSettingsStore::updateToolbarDisplay(const ToolbarDisplaySettings& value) {
    if (value == toolbarDisplay_) {
        return;
    }
    if (!persistToolbarDisplay(value)) {
        return;
    }
    toolbarDisplay_ = value;
    Q_EMIT toolbarDisplayChanged(value);
    center_.post(toolbarDisplaySettingsChanged);
}

bool AppSettingsStore::persistToolbarDisplay(const ToolbarDisplaySettings& value) {
    std::string encoded;
    try {
        encoded = toJson(value).dump();
    } catch (const std::exception&) {
        return false; // nothing stored, nothing announced; the published value stays
    }
    return save(toolbarDisplayKey,
                QByteArray(encoded.data(), static_cast<qsizetype>(encoded.size())));
}

bool AppSettingsStore::save(const char* key, const QVariant& value) {
    const QVariant previous = settings_->value(key);
    settings_->setValue(key, value);
    settings_->sync();
    // A file spoiled since it was read is no reason to refuse the change.
    if (startAfreshIfUnreadable()) {
        settings_->setValue(key, value);
        settings_->sync();
    }
    if (settings_->status() == QSettings::NoError) {
        lastSaveError_.clear();
        return true;
    }
    // The settings object keeps the unsaved change in memory (it would be written with some
    // later change, and other objects over the same file see it) and keeps its error for good:
    // the previous value goes back, and a fresh object judges the next save anew.
    if (previous.isValid()) {
        settings_->setValue(key, previous);
    } else {
        settings_->remove(key);
    }
    const QString file = settings_->fileName();
    const QSettings::Format format = settings_->format();
    const int status = static_cast<int>(settings_->status());
    settings_.reset();
    settings_ = std::make_unique<QSettings>(file, format);
    lastSaveError_ = QStringLiteral("Couldn't save the setting: %1 can't be written.").arg(file);
    RuntimeLog::error("Settings", fmt::format("Saving {} to {} failed (status {}); the previous "
                                              "value is kept.",
                                              key, file.toStdString(), status));
    Q_EMIT saveFailed(lastSaveError_);
    return false;
}

} // namespace voltaro
