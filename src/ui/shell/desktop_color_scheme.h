#pragma once

#include <QObject>
#include <QPalette>
#include <QVariant>

#include <optional>

class QDBusVariant;

namespace voltaro {

// Whether the desktop wants light or dark things on its panel. The panel's own colour, where it
// could be read around the icon, decides; else the XDG desktop portal's "color-scheme" of
// "org.freedesktop.appearance", followed as the user changes it; where the portal is absent or
// has no preference, the desktop's own palette. Main thread.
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
    // The colour read from the panel around the icon; none when it could not be read. A panel
    // need not follow the desktop's preference (a dark panel on a light desktop is common), and
    // the glyph must be legible on the panel it sits on.
    void setPanelColour(std::optional<QColor> colour);
    const std::optional<QColor>& panelColour() const { return panelColour_; }
    // The appearance to draw the panel's glyph for: its window colour is dark or light.
    QPalette appearance() const { return appearanceFor(scheme_, fallback_, panelColour_); }

    // A portal reply's value (a number, possibly wrapped in variants) as a scheme; anything
    // else is no preference.
    static Scheme schemeFromPortalValue(const QVariant& value);
    static QPalette appearanceFor(Scheme scheme, const QPalette& fallback,
                                  const std::optional<QColor>& panelColour = std::nullopt);

Q_SIGNALS:
    void changed();

private Q_SLOTS:
    void onSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    void readFromPortal();

    QPalette fallback_;
    Scheme scheme_ = Scheme::noPreference;
    std::optional<QColor> panelColour_;
};

} // namespace voltaro
