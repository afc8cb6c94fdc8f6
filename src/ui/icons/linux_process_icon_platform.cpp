/*
 * Answers process icon requests from two sources, the index of desktop entries and the icon theme.
 * systemFolders gathers the folders from the environment and Qt, and the constructor hands them to
 * both. fileIcon tries the most specific source first and ends at a generic icon; its helpers
 * signal failure with a null image, which moves the search on to the next step. The system logo
 * takes a separate path, from the release file to a theme name, and may stay null.
 */
#include "ui/icons/linux_process_icon_platform.h"

#include "platform/desktop_applications.h"
#include "ui/components/system_symbol.h"

#include <QDir>
#include <QIcon>
#include <QStandardPaths>

#include <QFile>

#include <filesystem>

namespace voltaro {
namespace {

// Relative and empty pieces are dropped, as they would depend on the working directory:
// "/usr/share/::bin" gives just "/usr/share".
std::vector<std::string> splitPaths(const QString& value) {
    std::vector<std::string> paths;
    for (const auto& piece : value.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (piece.startsWith(QLatin1Char('/'))) {
            paths.push_back(QDir::cleanPath(piece).toStdString());
        }
    }
    return paths;
}

// A path ending in a slash gives an empty name, which the theme lookup rejects.
std::string fileName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

LinuxProcessIconPlatform::LinuxProcessIconPlatform(Folders folders)
    : osRelease_(std::move(folders.osRelease)), entries_(folders.applications, folders.programs),
      theme_(folders.iconSearchPaths, folders.iconThemes, folders.pixmaps) {}

LinuxProcessIconPlatform::Folders LinuxProcessIconPlatform::systemFolders() {
    Folders folders;
    QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    // An unset variable is empty and fails this test too, so it gets the same default as a
    // relative path.
    if (!dataHome.startsWith(QLatin1Char('/'))) {
        dataHome = QDir::homePath() + QStringLiteral("/.local/share");
    }
    QString dataDirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dataDirs.isEmpty()) {
        dataDirs = QStringLiteral("/usr/local/share:/usr/share");
    }
    // The order matters: the user's data folder goes first, so its entries and icons win over the
    // system's.
    std::vector<std::string> data = {QDir::cleanPath(dataHome).toStdString()};
    for (auto& path : splitPaths(dataDirs)) {
        data.push_back(std::move(path));
    }
    for (const auto& base : data) {
        folders.applications.push_back(base + "/applications");
        folders.iconSearchPaths.push_back(base + "/icons");
    }
    // Put in front of the folders added above, so ~/.icons is searched before any of them.
    folders.iconSearchPaths.insert(folders.iconSearchPaths.begin(),
                                   QDir::homePath().toStdString() + "/.icons");
    folders.programs = splitPaths(qEnvironmentVariable("PATH"));
    if (folders.programs.empty()) {
        folders.programs = {"/usr/local/bin", "/usr/bin", "/bin"};
    }
    // Both names may be the same or reappear below; IconTheme reads a repeated theme once, at its
    // first place.
    for (const auto& name : {QIcon::themeName(), QIcon::fallbackThemeName()}) {
        if (!name.isEmpty()) {
            folders.iconThemes.push_back(name.toStdString());
        }
    }
    // Themes most desktops install, for a session whose theme Qt could not learn.
    for (const char* name : {"Adwaita", "breeze"}) {
        folders.iconThemes.emplace_back(name);
    }
    folders.pixmaps = {"/usr/share/pixmaps"};
    return folders;
}

std::optional<std::string>
LinuxProcessIconPlatform::applicationPath(const std::string& bundleID) const {
    // A bundle identifier becomes part of a file name: only a plain desktop file id may pass.
    if (!isValidDesktopID(bundleID)) {
        return std::nullopt;
    }
    if (auto entry = entries_.byID(bundleID)) {
        return entry->path;
    }
    return std::nullopt;
}

std::optional<RunningApplicationIcon> LinuxProcessIconPlatform::runningApplication(std::int64_t,
                                                                                   int) const {
    return std::nullopt;
}

// True for folders as well as files; an error while checking counts as not existing.
bool LinuxProcessIconPlatform::fileExists(const std::string& path) const {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// Null when the name is not found and also when the file found cannot be decoded; no second file
// is tried.
QImage LinuxProcessIconPlatform::themeIcon(const std::string& name, int pixelSize) const {
    if (auto file = theme_.findIcon(name, pixelSize)) {
        return loadIconFile(*file, pixelSize);
    }
    return {};
}

// An absolute Icon value is loaded directly, because the theme lookup refuses names with a slash.
// A missing or unreadable icon ends at the generic application image, so a known application is
// not shown as a bare executable.
QImage LinuxProcessIconPlatform::entryIcon(const DesktopEntry& entry, int pixelSize) const {
    QImage image;
    if (!entry.icon.empty() && entry.icon.front() == '/') {
        image = loadIconFile(entry.icon, pixelSize);
    } else if (!entry.icon.empty()) {
        image = themeIcon(entry.icon, pixelSize);
    }
    return image.isNull() ? genericApplicationIcon(pixelSize) : image;
}

QImage LinuxProcessIconPlatform::fileIcon(const std::string& path, int pixelSize) const {
    if (auto entry = entries_.byPath(path)) {
        return entryIcon(*entry, pixelSize);
    }
    std::error_code error;
    // Checked before the executable lookup, which also matches by file name alone: a folder named
    // like a program would otherwise get that program's icon.
    if (std::filesystem::is_directory(path, error)) {
        for (const char* name : {"folder", "inode-directory"}) {
            if (QImage image = themeIcon(name, pixelSize); !image.isNull()) {
                return image;
            }
        }
        return genericApplicationIcon(pixelSize);
    }
    if (auto entry = entries_.forExecutable(path)) {
        return entryIcon(*entry, pixelSize);
    }
    // Helps programs without a desktop entry whose icon shares their name: "/usr/bin/htop" looks
    // for "htop".
    if (QImage image = themeIcon(fileName(path), pixelSize); !image.isNull()) {
        return image;
    }
    return genericExecutableIcon(pixelSize);
}

QImage LinuxProcessIconPlatform::genericApplicationIcon(int pixelSize) const {
    return embeddedIconImage(QStringLiteral("generic-application"), pixelSize);
}

QImage LinuxProcessIconPlatform::genericExecutableIcon(int pixelSize) const {
    if (QImage image = themeIcon("application-x-executable", pixelSize); !image.isNull()) {
        return image;
    }
    return embeddedIconImage(QStringLiteral("generic-executable"), pixelSize);
}

// The first line that starts with exactly LOGO= decides, even if its value is empty; an indented
// or commented line does not match.
std::string LinuxProcessIconPlatform::osReleaseLogo(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.starts_with("LOGO=")) {
            continue;
        }
        line.remove_prefix(5);
        // Trimmed before the quotes are checked, since a trailing carriage return would hide the
        // closing one: LOGO="tux" with "\r" after it gives tux.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.remove_suffix(1);
        }
        // The length check keeps a lone quote from being taken as both the opening and the closing
        // one.
        if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') &&
            line.back() == line.front()) {
            line = line.substr(1, line.size() - 2);
        }
        return std::string(line);
    }
    return {};
}

QImage LinuxProcessIconPlatform::systemLogoIcon(int pixelSize) const {
    QFile file(QString::fromStdString(osRelease_));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    // The read is capped, so a LOGO line beyond the first 64 KiB is not seen.
    const QByteArray text = file.read(64 * 1024);
    const std::string logo = osReleaseLogo(std::string_view(text.constData(), text.size()));
    // A theme name only: a path or a name with folders in it is not looked up.
    if (logo.empty() || logo.find('/') != std::string::npos) {
        return {};
    }
    return themeIcon(logo, pixelSize);
}

} // namespace voltaro
