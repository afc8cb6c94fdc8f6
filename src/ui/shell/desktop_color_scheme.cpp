/*
 * Keeps two inputs, the portal's colour scheme and the colour read from the panel, and derives a
 * palette from them on demand. The portal's first answer and its later change signals both pass
 * through schemeFromPortalValue into setScheme, which emits changed when the stored value differs.
 * A valid panel colour outranks the scheme, so changed can also be emitted when the resulting
 * palette stays the same.
 */
#include "ui/shell/desktop_color_scheme.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QFileInfo>

namespace voltaro {
namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString kColorSchemeKey = QStringLiteral("color-scheme");

} // namespace

DesktopColorScheme::DesktopColorScheme(QPalette fallback, bool listen, QObject* parent)
    : QObject(parent), fallback_(std::move(fallback)) {
    // Only a session bus that exists: asking for one where there is none may start one.
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    // A bus counts as present when its address is set or the entry "bus" exists in the runtime
    // directory.
    const bool sessionBus =
        qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS") ||
        (!runtime.isEmpty() &&
         QFileInfo::exists(QString::fromLocal8Bit(runtime + QByteArrayLiteral("/bus"))));
    if (!listen || !sessionBus) {
        return;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return;
    }
    // Subscribed before the first read, so a change made while that read is under way is not
    // missed.
    bus.connect(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"),
                this, SLOT(onSettingChanged(QString, QString, QDBusVariant)));
    readFromPortal();
}

void DesktopColorScheme::readFromPortal() {
    // Asynchronous: a missing portal must not hold up the start.
    QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath,
                                                       kSettingsInterface, QStringLiteral("Read"));
    call << kAppearanceGroup << kColorSchemeKey;
    // The call gives up after 2000 ms. The watcher is a child of this object, so no answer is
    // handled after its destruction.
    auto* watcher =
        new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* finished) {
                const QDBusPendingReply<QVariant> reply = *finished;
                // An error, such as no portal or a timeout, leaves the scheme as it was.
                if (!reply.isError()) {
                    setScheme(schemeFromPortalValue(reply.value()));
                }
                finished->deleteLater();
            });
}

void DesktopColorScheme::onSettingChanged(const QString& group, const QString& key,
                                          const QDBusVariant& value) {
    if (group == kAppearanceGroup && key == kColorSchemeKey) {
        setScheme(schemeFromPortalValue(value.variant()));
    }
}

void DesktopColorScheme::setScheme(Scheme scheme) {
    if (scheme == scheme_) {
        return;
    }
    scheme_ = scheme;
    Q_EMIT changed();
}

DesktopColorScheme::Scheme DesktopColorScheme::schemeFromPortalValue(const QVariant& value) {
    QVariant inner = value;
    // "Read" wraps the value in one more variant than "ReadOne" does.
    for (int depth = 0; depth < 3 && inner.canConvert<QDBusVariant>() &&
                        inner.metaType() == QMetaType::fromType<QDBusVariant>();
         ++depth) {
        // A number wrapped twice takes two turns; the limit of three bounds the loop, and a value
        // still wrapped after it ends as no preference.
        inner = qvariant_cast<QDBusVariant>(inner).variant();
    }
    // A value Qt left marshalled, such as a structure or an array, is not a plain number.
    if (inner.metaType() == QMetaType::fromType<QDBusArgument>()) {
        return Scheme::noPreference;
    }
    bool ok = false;
    const uint number = inner.toUInt(&ok);
    if (!ok) {
        return Scheme::noPreference;
    }
    switch (number) {
    case 1:
        return Scheme::dark;
    case 2:
        return Scheme::light;
    default:
        return Scheme::noPreference;
    }
}

void DesktopColorScheme::setPanelColour(std::optional<QColor> colour) {
    // An invalid colour counts as none, which lets the portal's scheme decide again.
    if (colour && !colour->isValid()) {
        colour.reset();
    }
    if (colour == panelColour_) {
        return;
    }
    panelColour_ = colour;
    Q_EMIT changed();
}

QPalette DesktopColorScheme::appearanceFor(Scheme scheme, const QPalette& fallback,
                                           const std::optional<QColor>& panelColour) {
    QPalette palette = fallback;
    if (panelColour && panelColour->isValid()) {
        const QColor window = panelColour->toRgb();
        palette.setColor(QPalette::Window, window);
        // Lightness runs from 0 to 255: a window of (40, 40, 40) gets white text, one of (200,
        // 200, 200) black.
        palette.setColor(QPalette::WindowText,
                         window.lightness() < 128 ? QColor(Qt::white) : QColor(Qt::black));
        return palette;
    }
    if (scheme == Scheme::noPreference) {
        return fallback;
    }
    const QColor window = scheme == Scheme::dark ? QColor(40, 40, 40) : QColor(240, 240, 240);
    // Only the window and its text change; the other roles stay the fallback's.
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText,
                     scheme == Scheme::dark ? QColor(Qt::white) : QColor(Qt::black));
    return palette;
}

} // namespace voltaro
