#pragma once

#include <QImage>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace voltaro {

// Finds icon files by name in freedesktop icon themes: the given themes, the themes they
// inherit, then "hicolor", then the plain pixmap folders. Lookups read no Qt state and are safe
// on any thread (the icon resolver's workers use it; QIcon and QPixmap are GUI-thread only).
class IconTheme {
public:
    // `searchPaths`: folders holding themes ("/usr/share/icons"); `themes`: the theme names in
    // order of preference; `pixmapFolders`: folders of loose icons ("/usr/share/pixmaps").
    IconTheme(std::vector<std::string> searchPaths, std::vector<std::string> themes,
              std::vector<std::string> pixmapFolders);

    // The file of the icon `name` closest to `pixelSize`; absent when no theme has it. A name
    // holding "/" is no theme name and finds nothing.
    std::optional<std::string> findIcon(const std::string& name, int pixelSize) const;

private:
    struct Directory {
        std::string path; // relative to the theme folder
        int size = 0;
        int minSize = 0;
        int maxSize = 0;
        int threshold = 2;
        int scale = 1;
        enum class Type { fixed, scalable, threshold } type = Type::threshold;

        bool matchesSize(int pixelSize) const;
        int sizeDistance(int pixelSize) const;
    };
    struct Theme {
        std::string name;
        std::vector<std::string> baseFolders; // every search path that holds this theme
        std::vector<Directory> directories;
        // Every icon name any of its directories holds: a name it lacks (most process names)
        // is passed over without a look at each directory.
        std::unordered_set<std::string> names;
    };

    void loadThemes() const;
    std::optional<Theme> readTheme(const std::string& name,
                                   std::vector<std::string>* inherits) const;

    std::vector<std::string> searchPaths_;
    std::vector<std::string> themeNames_;
    std::vector<std::string> pixmapFolders_;
    mutable std::once_flag loaded_;
    mutable std::vector<Theme> chain_;
    mutable std::mutex cacheMutex_;
    mutable std::map<std::pair<std::string, int>, std::optional<std::string>> cache_;
};

// Reads an icon file (SVG, PNG, XPM, ...) fitted into `pixelSize` × `pixelSize` and centred;
// null when it cannot be read. Safe on any thread.
QImage loadIconFile(const std::string& path, int pixelSize);

} // namespace voltaro
