#include "ui/shell/app_settings_store.h"

#include "core/json_coding.h"
#include "platform/notification_center.h"
#include "runtime/runtime_log.h"

#include <QByteArray>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QVariant>

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace voltaro {
namespace {

constexpr const char* kLogComponent = "Settings";

// Why `file` must not be read, or none: it is absent, unopenable (QSettings then fails on its
// own, at once) or a regular file of sane size. Opened without blocking, so a FIFO's open does
// not wait for a writer; a link is followed, as QSettings would.
std::optional<std::string> unsafeToRead(const QString& file) {
    const QByteArray name = QFile::encodeName(file);
    int fd;
    do {
        fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat info {};
    const bool known = ::fstat(fd, &info) == 0;
    ::close(fd);
    if (!known) {
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        return std::string("is not a regular file");
    }
    if (info.st_size > AppSettingsStore::maxFileBytes) {
        return fmt::format("holds {} bytes, far more than settings take", info.st_size);
    }
    return std::nullopt;
}

// Moves `file` to "<file>.unreadable", or removes it when it cannot be moved. Says where it
// went, for the log; none when it is still there.
std::optional<std::string> setAside(const QString& file) {
    const QString aside = file + QStringLiteral(".unreadable");
    QFile::remove(aside);
    if (QFile::rename(file, aside)) {
        return "the old file is " + aside.toStdString();
    }
    if (QFile::remove(file)) {
        return std::string("the old file could not be moved and was removed");
    }
    return std::nullopt;
}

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
    const auto aside = setAside(file);
    settings_ = std::make_unique<QSettings>(file, format);
    RuntimeLog::warn(kLogComponent,
                     fmt::format("{} could not be read; starting with the default "
                                 "settings ({}).",
                                 file.toStdString(), aside.value_or("it could not be moved")));
    return true;
}

void AppSettingsStore::startAfreshIfUnsafe() {
    const QString file = settings_->fileName();
    if (!file.isEmpty() && unsafeToRead(file)) {
        settings_.reset();
        settings_ = openFile(file);
    }
}

std::unique_ptr<QSettings> AppSettingsStore::openFile(const QString& file) {
    if (const auto why = unsafeToRead(file)) {
        const auto aside = setAside(file);
        if (!aside) {
            // Not even QSettings may open it: nothing is kept until it is gone.
            RuntimeLog::error(kLogComponent,
                              fmt::format("{} {} and cannot be moved; the settings are not kept.",
                                          file.toStdString(), *why));
            return std::make_unique<QSettings>(QString(), QSettings::IniFormat);
        }
        RuntimeLog::warn(kLogComponent,
                         fmt::format("{} {}; starting with the default settings ({}).",
                                     file.toStdString(), *why, *aside));
    }
    return std::make_unique<QSettings>(file, QSettings::IniFormat);
}

AppSettingsStore& AppSettingsStore::shared() {
    // The user's own file only: the system-wide fallbacks QSettings would also read are not ours.
    static AppSettingsStore* store = new AppSettingsStore(
        openFile(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                 QStringLiteral("/Voltaro/Voltaro.conf")),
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
    // Saving reads the file again when it changed; what replaced it must be safe to read.
    startAfreshIfUnsafe();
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
    RuntimeLog::error(kLogComponent, fmt::format("Saving {} to {} failed (status {}); the previous "
                                                 "value is kept.",
                                                 key, file.toStdString(), status));
    Q_EMIT saveFailed(lastSaveError_);
    return false;
}

} // namespace voltaro
