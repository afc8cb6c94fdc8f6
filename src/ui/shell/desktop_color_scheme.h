#pragma once

#include <QObject>
#include <QPalette>
#include <QVariant>

class QDBusVariant;

namespace voltaro {

// Whether the desktop wants light or dark things on its panel: the XDG desktop portal's
// "color-scheme" of "org.freedesktop.appearance", followed as the user changes it. Where the
// portal is absent or has no preference, the desktop's own palette decides. Main thread.
class DesktopColorScheme final : public QObject {
    Q_OBJECT

public:
    // The portal's values.
    enum class Scheme { noPreference = 0, dark = 1, light = 2 };

    // `fallback`: the desktop's palette. `listen` false reads nothing from the session bus (tests).
    explicit DesktopColorScheme(QPalette fallback, bool listen = true, QObject* parent = nullptr);

    Scheme scheme() const { return scheme_; }
    // Set from the portal's answers; tests set it directly.
    void setScheme(Scheme scheme);
    // The appearance to draw the panel's glyph for: its window colour is dark or light.
    QPalette appearance() const { return appearanceFor(scheme_, fallback_); }

    // A portal reply's value (a number, possibly wrapped in variants) as a scheme; anything
    // else is no preference.
    static Scheme schemeFromPortalValue(const QVariant& value);
    static QPalette appearanceFor(Scheme scheme, const QPalette& fallback);

Q_SIGNALS:
    void changed();

private Q_SLOTS:
    void onSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    void readFromPortal();

    QPalette fallback_;
    Scheme scheme_ = Scheme::noPreference;
};

} // namespace voltaro
