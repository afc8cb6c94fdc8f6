/*
 * Turns an icon name and a pixel size into a file on disk, and such a file into a centred square
 * image. The first lookup that misses the cache builds the theme chain: readTheme parses a theme's
 * index and collects its icon names, while loadThemes puts parents and hicolor in order. After
 * that the chain is only read and needs no lock; the mutex guards just the cache, which keeps hits
 * and misses alike. findIcon walks the chain for the directory nearest in size, then tries the
 * pixmap folders. loadIconFile shares no state with the lookups.
 */
#include "ui/icons/icon_theme.h"

#include "core/text.h"
#include "platform/file_read.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QPainter>
#include <QSettings>
#include <QSvgRenderer>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

namespace voltaro {
namespace {

// At this many name and size pairs the whole cache is emptied, so a stream of new names cannot
// grow it without end.
constexpr std::size_t kMaxCachedLookups = 4096;
// Far above any real icon.
constexpr std::size_t kMaxIconFileBytes = 8 * 1024 * 1024;
constexpr std::size_t kMaxInheritedThemes = 16;
// Tried in this order, so a .png wins over an .svg of the same name in the same folder.
constexpr std::array<const char*, 3> kExtensions = {".png", ".svg", ".xpm"};

bool isRegularFile(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

bool isDirectory(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

// The name is joined into a path: a slash or a dot name could lead out of the folder being
// searched, and a NUL byte would cut the path short in the system call.
bool isPlainName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != ".." &&
           name.find('\0') == std::string::npos;
}

// The names of the icon files in `folder` (without their extension), into `names`.
void addIconNames(const std::string& folder, std::unordered_set<std::string>& names) {
    // With an error code, a missing or unreadable folder ends the loop instead of throwing; a base
    // folder need not hold each directory its theme lists.
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        const std::string file = it->path().filename().string();
        for (const char* extension : kExtensions) {
            if (text::endsWith(file, extension)) {
                names.insert(file.substr(0, file.size() - std::strlen(extension)));
                break;
            }
        }
    }
}

// An absent value and a malformed one both give the fallback, as toInt fails for either.
int intValue(const QSettings& settings, const QString& key, int fallback) {
    bool ok = false;
    const int value = settings.value(key).toInt(&ok);
    return ok ? value : fallback;
}

} // namespace

// Both ends of a range count: Size 48 with Threshold 2 matches 46 to 50.
bool IconTheme::Directory::matchesSize(int pixelSize) const {
    switch (type) {
    case Type::fixed:
        return size == pixelSize;
    case Type::scalable:
        return minSize <= pixelSize && pixelSize <= maxSize;
    case Type::threshold:
        return size - threshold <= pixelSize && pixelSize <= size + threshold;
    }
    return false;
}

// Ranks the directories that do not match. A scalable range of 16 to 256 counts from its edge, so
// 300 gives 44; a threshold directory counts from its nominal size, so 45 against 48 ± 2 gives 3,
// not 1.
int IconTheme::Directory::sizeDistance(int pixelSize) const {
    switch (type) {
    case Type::fixed:
        return std::abs(size - pixelSize);
    case Type::scalable:
        if (pixelSize < minSize) {
            return minSize - pixelSize;
        }
        return pixelSize > maxSize ? pixelSize - maxSize : 0;
    case Type::threshold:
        if (pixelSize < size - threshold) {
            return size - pixelSize;
        }
        return pixelSize > size + threshold ? pixelSize - size : 0;
    }
    return 0;
}

IconTheme::IconTheme(std::vector<std::string> searchPaths, std::vector<std::string> themes,
                     std::vector<std::string> pixmapFolders)
    : searchPaths_(std::move(searchPaths)), themeNames_(std::move(themes)),
      pixmapFolders_(std::move(pixmapFolders)) {}

std::optional<IconTheme::Theme> IconTheme::readTheme(const std::string& name,
                                                     std::vector<std::string>* inherits) const {
    Theme theme;
    theme.name = name;
    bool haveIndex = false;
    for (const auto& base : searchPaths_) {
        const std::string folder = base + "/" + name;
        if (!isDirectory(folder)) {
            continue;
        }
        theme.baseFolders.push_back(folder);
        const std::string index = folder + "/index.theme";
        if (haveIndex || !isRegularFile(index)) {
            continue;
        }
        haveIndex = true;
        QSettings settings(QString::fromStdString(index), QSettings::IniFormat);
        settings.beginGroup(QStringLiteral("Icon Theme"));
        for (const auto& parent : settings.value(QStringLiteral("Inherits")).toStringList()) {
            inherits->push_back(parent.trimmed().toStdString());
        }
        QStringList directories = settings.value(QStringLiteral("Directories")).toStringList();
        directories += settings.value(QStringLiteral("ScaledDirectories")).toStringList();
        settings.endGroup();
        for (const auto& directoryName : directories) {
            settings.beginGroup(directoryName);
            Directory directory;
            directory.path = directoryName.toStdString();
            directory.size = intValue(settings, QStringLiteral("Size"), 0);
            directory.scale = intValue(settings, QStringLiteral("Scale"), 1);
            // Size must be read before these two, being their default: a Scalable directory with
            // only Size=48 matches 48 alone.
            directory.minSize = intValue(settings, QStringLiteral("MinSize"), directory.size);
            directory.maxSize = intValue(settings, QStringLiteral("MaxSize"), directory.size);
            directory.threshold = intValue(settings, QStringLiteral("Threshold"), 2);
            const QString type = settings.value(QStringLiteral("Type")).toString();
            if (type == QLatin1String("Fixed")) {
                directory.type = Directory::Type::fixed;
            } else if (type == QLatin1String("Scalable")) {
                directory.type = Directory::Type::scalable;
            }
            settings.endGroup();
            // A directory without a positive size cannot be ranked, and one with another scale is
            // left out, as sizes are compared in plain pixels.
            if (directory.size > 0 && directory.scale == 1) {
                theme.directories.push_back(std::move(directory));
            }
        }
    }
    if (theme.baseFolders.empty()) {
        return std::nullopt;
    }
    // Done after the loop, since a base folder may be added before the index that names its
    // directories is reached.
    for (const auto& base : theme.baseFolders) {
        for (const auto& directory : theme.directories) {
            addIconNames(base + "/" + directory.path, theme.names);
        }
    }
    return theme;
}

void IconTheme::loadThemes() const {
    std::vector<std::string> pending = themeNames_;
    pending.push_back("hicolor");
    std::set<std::string> seen;
    while (!pending.empty() && chain_.size() < kMaxInheritedThemes) {
        const std::string name = pending.front();
        pending.erase(pending.begin());
        // Skipping names already seen ends inheritance loops and keeps a repeated theme at its
        // first place.
        if (!isPlainName(name) || !seen.insert(name).second) {
            continue;
        }
        std::vector<std::string> inherits;
        if (auto theme = readTheme(name, &inherits)) {
            chain_.push_back(std::move(*theme));
        }
        // A theme's parents come before the themes queued after it; hicolor stays last.
        pending.insert(pending.begin(), inherits.begin(), inherits.end());
        // If the first of two themes inherits hicolor, the queue is hicolor, breeze, hicolor; this
        // makes it breeze, hicolor, hicolor, and the repeat is dropped when its turn comes.
        auto hicolor = std::find(pending.begin(), pending.end(), "hicolor");
        if (hicolor != pending.end() && hicolor + 1 != pending.end()) {
            pending.erase(hicolor);
            pending.push_back("hicolor");
        }
    }
}

std::optional<std::string> IconTheme::findIcon(const std::string& name, int pixelSize) const {
    if (!isPlainName(name)) {
        return std::nullopt;
    }
    {
        std::lock_guard lock(cacheMutex_);
        // A stored empty result is a known miss and is returned without touching the disk.
        if (auto it = cache_.find({name, pixelSize}); it != cache_.end()) {
            return it->second;
        }
    }
    // Threads arriving together wait here until the chain is complete, which is what lets the code
    // below read it without a lock.
    std::call_once(loaded_, [this] { loadThemes(); });
    const auto fileIn = [&name](const Theme& theme,
                                const Directory& directory) -> std::optional<std::string> {
        // The folder loop is the outer one, so an .xpm in an earlier base folder wins over a .png
        // in a later one.
        for (const auto& base : theme.baseFolders) {
            for (const char* extension : kExtensions) {
                std::string candidate = base + "/" + directory.path + "/" + name + extension;
                if (isRegularFile(candidate)) {
                    return candidate;
                }
            }
        }
        return std::nullopt;
    };
    std::optional<std::string> found;
    for (const auto& theme : chain_) {
        if (!theme.names.contains(name)) {
            continue;
        }
        int bestDistance = 0;
        for (const auto& directory : theme.directories) {
            const int distance =
                directory.matchesSize(pixelSize) ? 0 : directory.sizeDistance(pixelSize);
            // Only a strictly nearer directory replaces the current find, so ties keep the index
            // order. For 32 pixels, a fixed 48 (distance 16) gives way to a fixed 24 (distance 8).
            if (found && distance >= bestDistance) {
                continue;
            }
            if (auto file = fileIn(theme, directory)) {
                found = std::move(file);
                bestDistance = distance;
                if (distance == 0) {
                    break;
                }
            }
        }
        // Theme order outranks size: a 16 pixel file in the first theme is taken for a 48 pixel
        // request even when hicolor has an exact match.
        if (found) {
            break;
        }
    }
    if (!found) {
        for (const auto& folder : pixmapFolders_) {
            for (const char* extension : kExtensions) {
                std::string candidate = folder + "/" + name + extension;
                if (isRegularFile(candidate)) {
                    found = std::move(candidate);
                    break;
                }
            }
            if (found) {
                break;
            }
        }
    }
    // The lock was not held during the disk search, so two threads may both search for one key;
    // the later one simply stores its result over the other's.
    std::lock_guard lock(cacheMutex_);
    if (cache_.size() >= kMaxCachedLookups) {
        cache_.clear();
    }
    cache_[{name, pixelSize}] = found;
    return found;
}

QImage loadIconFile(const std::string& path, int pixelSize) {
    if (pixelSize < 1 || pixelSize > 4096) {
        return {};
    }
    // Read here, so a FIFO or device planted in an icon's place is never waited on.
    const auto bytes = readSmallRegularFile(path, kMaxIconFileBytes + 1);
    if (!bytes || bytes->size() > kMaxIconFileBytes) {
        return {};
    }
    const QByteArray data(bytes->data(), static_cast<qsizetype>(bytes->size()));
    QImage source;
    if (text::endsWith(text::lowercased(path), ".svg") ||
        text::endsWith(text::lowercased(path), ".svgz")) {
        QSvgRenderer renderer(data);
        if (!renderer.isValid()) {
            return {};
        }
        QSizeF size = renderer.defaultSize();
        // A drawing without a usable size of its own is treated as square and fills the image.
        if (size.isEmpty()) {
            size = QSizeF(pixelSize, pixelSize);
        }
        // A 24 × 12 drawing at 48 pixels becomes 48 × 24 and is drawn 12 pixels from the top.
        size.scale(pixelSize, pixelSize, Qt::KeepAspectRatio);
        QImage image(pixelSize, pixelSize, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(
            &painter,
            QRectF(QPointF((pixelSize - size.width()) / 2, (pixelSize - size.height()) / 2), size));
        return image;
    }
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // A hostile file must not make us allocate a huge image.
    const QSize declared = reader.size();
    // Some formats do not report a size before decoding; an invalid size passes here and is left
    // to the read below.
    if (declared.isValid() && (declared.width() > 4096 || declared.height() > 4096)) {
        return {};
    }
    if (!reader.read(&source) || source.isNull()) {
        return {};
    }
    // Small images are enlarged too, so the result fills the square in at least one direction.
    QImage scaled =
        source.scaled(pixelSize, pixelSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QImage image(pixelSize, pixelSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.drawImage(
        QPointF((pixelSize - scaled.width()) / 2.0, (pixelSize - scaled.height()) / 2.0), scaled);
    return image;
}

} // namespace voltaro
