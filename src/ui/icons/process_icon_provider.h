#pragma once

#include "core/drain_snapshot.h"
#include "ui/components/bounded_cache.h"
#include "ui/icons/process_icon_platform.h"

#include <QImage>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voltaro {

class ComponentProfiler;
struct ComponentProfileSpan;

// Where a process's icon came from, in the order the sources are tried.
enum class ProcessIconSource {
    bundleID,
    runningApplication,
    appBundlePath,
    executablePath,
    knownCLI,
    appleSystem,
    generatedLetter,
};

std::string_view rawValue(ProcessIconSource source);
std::optional<ProcessIconSource> processIconSourceFromRaw(std::string_view raw);

// The result of the source chain.
struct ResolvedIconMetadata {
    ProcessIconSource source = ProcessIconSource::generatedLetter;
    std::optional<std::string> iconPath;

    bool operator==(const ResolvedIconMetadata&) const = default;
};

// Source, path and whether the icon is only the desktop's generic one.
struct ProcessIconResolution {
    ProcessIconSource source = ProcessIconSource::generatedLetter;
    std::optional<std::string> iconPath;
    bool isGenericPlaceholder = false;

    bool operator==(const ProcessIconResolution&) const = default;
};

// The icon of a process, from the first source of a fixed chain that has one (the
// application of its bundle identifier, its running application, its application bundle, the
// application of a known command-line tool, the operating system's icon, its executable's file
// icon, a drawn letter), with caches that make every later lookup cheap. Sizes are logical
// pixels; images are QImages at size × pixel ratio device pixels. Safe on any thread: the
// icon resolver loads on its workers while views read the cache and draw placeholders on the
// GUI thread. Never fails: every path ends in an image.
class ProcessIconProvider {
public:
    struct Options {
        std::size_t imageCacheCapacity = 1024;
        std::size_t metadataCacheCapacity = 4096;
        std::size_t placeholderCacheCapacity = 4096;
        // Device pixels per logical pixel of the images made.
        double pixelRatio = 1.0;
        // Spans of direct loads and display-icon choices; none when null.
        ComponentProfiler* profiler = nullptr;
        // Whether the caller runs on the GUI thread; by default compared with the
        // application's thread.
        std::function<bool()> isMainThread;
    };

    static constexpr double displayIconSelectionSize = 28;

    ProcessIconProvider(std::shared_ptr<const ProcessIconPlatform> platform, Options options);

    // The provider of the program: the Linux desktop's icons, the application's profiler, the
    // largest screen pixel ratio. Created on first use, which must be on the GUI thread.
    static ProcessIconProvider& shared();

    // The icon at size × size, from the image cache or loaded and cached.
    QImage icon(const ProcessDrain& process, double size);
    // The drawn placeholder (the operating-system icon or the letter icon); never cached.
    QImage placeholderIcon(const ProcessDrain& process, double size) const;
    // "<integer size>::<bundle id>::<display name>::<absolute name>".
    static std::string cacheKeyString(const ProcessDrain& process, double size);
    std::optional<QImage> cachedIcon(const ProcessDrain& process, double size) const;
    // Loads, on the calling thread, the icons of the first `limit` processes not yet cached.
    void prewarmIcons(const std::vector<ProcessDrain>& processes, double size, std::size_t limit);
    ProcessIconSource iconSource(const ProcessDrain& process);
    static bool isAppleProcess(const ProcessDrain& process);
    // The bundle identifier of the application that stands for a command-line tool.
    static std::optional<std::string_view> knownCLIAppBundleID(std::string_view processName);

    // The source chain, cached per process (size-independent).
    ResolvedIconMetadata resolveIconMetadata(const ProcessDrain& process);
    // The image for a chain result, at the target size.
    QImage loadImage(const ProcessDrain& process, const ResolvedIconMetadata& metadata,
                     double targetSize) const;

    // Drawn icons, at size × size logical pixels and `pixelRatio`.
    static QImage appleSystemIcon(double size, double pixelRatio);
    static QImage generateLetterIcon(const ProcessDrain& process, double size, double pixelRatio);
    // The letter and colour of a letter icon.
    static QString letterFor(const std::string& displayName);
    static QColor letterColour(const std::string& displayName);

    // Display-icon selection among the members of a group.
    ProcessIconResolution iconResolution(const ProcessDrain& process);
    ProcessDrain bestProcessForDisplayIcon(const ProcessDrain& groupedProcess,
                                           const std::vector<ProcessDrain>& candidates);
    ProcessDrain bestProcessForRealIcon(const ProcessDrain& groupedProcess,
                                        const std::vector<ProcessDrain>& candidates);
    // Whether `image`, loaded for `process` from `source`, is the desktop's generic icon;
    // cached per process, image width and source.
    bool isGenericPlaceholderIcon(const QImage& image, ProcessIconSource source,
                                  const ProcessDrain& process);

    double pixelRatio() const { return options_.pixelRatio; }
    const ProcessIconPlatform& platform() const { return *platform_; }

private:
    std::optional<std::string> knownCLIAppPath(std::string_view processName) const;
    int pixelSizeFor(double size) const;
    std::optional<ComponentProfileSpan>
    syncMainThreadSpan(std::string_view component,
                       std::map<std::string, std::string> context) const;
    void endSpan(const std::optional<ComponentProfileSpan>& span) const;
    const QImage& genericReference(bool application) const;

    std::shared_ptr<const ProcessIconPlatform> platform_;
    Options options_;
    BoundedCache<QImage> cache_;
    BoundedCache<ResolvedIconMetadata> metadataCache_;
    BoundedCache<bool> placeholderCache_;
    mutable std::once_flag genericAppOnce_;
    mutable std::once_flag genericExecutableOnce_;
    mutable QImage genericApp_;
    mutable QImage genericExecutable_;
};

} // namespace voltaro
