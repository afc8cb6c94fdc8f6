#pragma once

#include "ui/icons/desktop_entry_index.h"
#include "ui/icons/icon_theme.h"
#include "ui/icons/process_icon_platform.h"

#include <string>
#include <string_view>
#include <vector>

namespace voltaro {

// Process icons on a Linux desktop: applications are ".desktop" entries (a bundle identifier
// names the entry with that desktop file id), file icons come from the entry that starts an
// executable, else from the icon theme by the executable's name, else the theme's generic
// executable icon. There are no running applications with icons of their own.
class LinuxProcessIconPlatform final : public ProcessIconPlatform {
public:
    struct Folders {
        std::vector<std::string> applications; // ".desktop" folders, the user's first
        std::vector<std::string> programs;     // where a program named without a path lives
        std::vector<std::string> iconSearchPaths;
        std::vector<std::string> iconThemes; // preferred themes, in order
        std::vector<std::string> pixmaps;
        // The distribution's release file, whose LOGO key names its logo in the icon theme.
        std::string osRelease = "/etc/os-release";
    };

    explicit LinuxProcessIconPlatform(Folders folders);

    // The desktop's folders from XDG_DATA_HOME, XDG_DATA_DIRS and PATH, and the icon theme Qt
    // chose for the desktop. Call on the GUI thread (it asks Qt for the theme name).
    static Folders systemFolders();

    std::optional<std::string> applicationPath(const std::string& bundleID) const override;
    std::optional<RunningApplicationIcon> runningApplication(std::int64_t pid,
                                                             int pixelSize) const override;
    bool fileExists(const std::string& path) const override;
    QImage fileIcon(const std::string& path, int pixelSize) const override;
    QImage genericApplicationIcon(int pixelSize) const override;
    QImage genericExecutableIcon(int pixelSize) const override;
    QImage systemLogoIcon(int pixelSize) const override;

    // The LOGO value of an os-release text (quotes removed); empty when absent.
    static std::string osReleaseLogo(std::string_view text);

private:
    QImage themeIcon(const std::string& name, int pixelSize) const;
    QImage entryIcon(const DesktopEntry& entry, int pixelSize) const;

    std::string osRelease_;
    DesktopEntryIndex entries_;
    IconTheme theme_;
};

} // namespace voltaro
