#pragma once

#include <QImage>

#include <cstdint>
#include <optional>
#include <string>

namespace voltaro {

// A running application's own icon and, when it has one, its bundle.
struct RunningApplicationIcon {
    QImage icon;
    std::optional<std::string> bundlePath;
};

// The desktop services that process icons come from. Implementations are called from the icon
// resolver's worker threads and must be thread-safe; every image is a QImage (never a pixmap),
// at `pixelSize` × `pixelSize` device pixels.
class ProcessIconPlatform {
public:
    virtual ~ProcessIconPlatform() = default;

    // Where the installed application with this bundle identifier lives; absent when none is.
    virtual std::optional<std::string> applicationPath(const std::string& bundleID) const = 0;
    // The running application of a process; absent when the process is none.
    virtual std::optional<RunningApplicationIcon> runningApplication(std::int64_t pid,
                                                                     int pixelSize) const = 0;
    virtual bool fileExists(const std::string& path) const = 0;
    // The icon the desktop shows for the file at `path`; never null (a generic icon at worst).
    virtual QImage fileIcon(const std::string& path, int pixelSize) const = 0;
    // The desktop's generic icons, the same images fileIcon gives for a file without one.
    virtual QImage genericApplicationIcon(int pixelSize) const = 0;
    virtual QImage genericExecutableIcon(int pixelSize) const = 0;
    // The operating system's own logo; null when the system names none.
    virtual QImage systemLogoIcon(int) const { return {}; }
};

} // namespace voltaro
