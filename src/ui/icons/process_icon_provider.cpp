/*
 * Chooses, loads, draws and caches the icon of a process. A request goes through the image cache,
 * then the source chain in resolveIconMetadata, whose outcome is cached without regard to size,
 * and then loadImage, which asks the platform for pixels or draws a chip or a letter. The three
 * caches build their keys with cacheKeyString, so two processes with the same key share their
 * entries. Group selection runs the same chain over the candidates and compares images with the
 * platform's generic icons, so that real icons rank first.
 */
#include "ui/icons/process_icon_provider.h"

#include "naming/apple_process_detector.h"

#include "core/benchmark_component.h"
#include "core/text.h"
#include "naming/process_display.h"
#include "runtime/component_profiler.h"
#include "ui/components/app_typeface.h"
#include "ui/components/system_symbol.h"
#include "ui/icons/linux_process_icon_platform.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QThread>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_set>

namespace voltaro {
namespace {

// Keys are lower case because knownCLIAppBundleID lower-cases the name before it compares; a key
// with a capital would never match. Several tools may share one application, as python3 and python
// do.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kKnownTools = {{
    {"claude", "com.anthropic.claudecode"},
    {"node", "org.nodejs.node"},
    {"python3", "org.python.python"},
    {"python", "org.python.python"},
    {"git", "com.apple.dt.Xcode"},
    {"swift", "com.apple.dt.Xcode"},
    {"clang", "com.apple.dt.Xcode"},
    {"ruby", "org.ruby-lang.ruby"},
    {"java", "com.oracle.java"},
    {"docker", "com.docker.docker"},
    {"gh", "com.github.GitHubClient"},
    {"code", "com.microsoft.VSCode"},
    {"code-helper", "com.microsoft.VSCode"},
    {"cursor", "com.todesktop.230313mzl4w4u92"},
    {"slack", "com.tinyspeck.slackmacgap"},
    {"zoom", "us.zoom.xos"},
}};

// Indexed by the numeric value of ProcessIconSource, so the order must follow the enum:
// executablePath has value 3 and finds the fourth string. The strings also end the keys of the
// placeholder cache.
constexpr std::array<std::string_view, 7> kSourceRawValues = {
    "bundleID", "runningApplication", "appBundlePath",   "executablePath",
    "knownCLI", "appleSystem",        "generatedLetter",
};

std::string lastPathComponent(std::string_view path) {
    // Trailing slashes go first, so "/usr/bin/git/" gives "git" and not an empty name. The loop
    // stops at one character to keep the root path.
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    // A lone "/" is returned whole, since cutting after its slash would leave nothing.
    const auto slash = path.rfind('/');
    return std::string(
        slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1));
}

// Makes a transparent square and reports its side in device pixels. The clamping and rounding
// match pixelSizeFor, so an icon drawn at the provider's ratio already has the size icon()
// expects: 17 at ratio 1.25 is 21.25 and becomes 22.
QImage blankImage(double size, double pixelRatio, int* pixels) {
    double side = size * pixelRatio;
    // The negated comparison also catches NaN, which would pass a plain "side < 1" test and then
    // reach the integer cast.
    if (!(side >= 1)) {
        side = 1;
    } else if (side > 1024) {
        side = 1024;
    }
    *pixels = static_cast<int>(std::ceil(side));
    QImage image(*pixels, *pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // With the ratio set, a QPainter on the image works in logical pixels, which is what the
    // drawing functions below count in.
    image.setDevicePixelRatio(pixelRatio > 0 ? pixelRatio : 1.0);
    return image;
}

// The side the painter sees after rounding up, which can exceed the requested size: 22 device
// pixels at ratio 1.25 are 17.6 logical ones, not 17. Drawing to this side fills the image to its
// edge.
double logicalSide(int pixels, double pixelRatio) {
    return pixels / pixelRatio;
}

// Without an application object there is no GUI thread to compare with, so the answer is false and
// no spans are made.
bool defaultIsMainThread() {
    const QCoreApplication* application = QCoreApplication::instance();
    return application != nullptr && QThread::currentThread() == application->thread();
}

// Orders sources within a group; higher is better. A generic image drops its source below
// appleSystem: a generic bundleID scores 100, a real one 500. The ranking differs from the lookup
// order, because knownCLI (400) stands above appBundlePath (350).
int sourceScore(ProcessIconSource source, bool generic) {
    switch (source) {
    case ProcessIconSource::bundleID:
        return generic ? 100 : 500;
    case ProcessIconSource::runningApplication:
        return generic ? 90 : 450;
    case ProcessIconSource::appBundlePath:
        return generic ? 70 : 350;
    case ProcessIconSource::knownCLI:
        return generic ? 80 : 400;
    case ProcessIconSource::executablePath:
        return 100;
    case ProcessIconSource::appleSystem:
        return 300;
    case ProcessIconSource::generatedLetter:
        return 0;
    }
    return 0;
}

// The generic test compares pixels; both sides in one format.
QImage normalised(const QImage& image) {
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

} // namespace

// The value is used as an index without a check, so it must be one of the declared enumerators.
std::string_view rawValue(ProcessIconSource source) {
    return kSourceRawValues[static_cast<std::size_t>(source)];
}

// The inverse of rawValue. The match is exact, including case, and an unknown string gives
// nullopt.
std::optional<ProcessIconSource> processIconSourceFromRaw(std::string_view raw) {
    for (std::size_t i = 0; i < kSourceRawValues.size(); ++i) {
        if (kSourceRawValues[i] == raw) {
            return static_cast<ProcessIconSource>(i);
        }
    }
    return std::nullopt;
}

// The caches take their capacities from options_, not from the parameter, which has been moved
// from by then. This relies on options_ being declared before the caches in the class.
ProcessIconProvider::ProcessIconProvider(std::shared_ptr<const ProcessIconPlatform> platform,
                                         Options options)
    : platform_(std::move(platform)), options_(std::move(options)),
      cache_(options_.imageCacheCapacity), metadataCache_(options_.metadataCacheCapacity),
      placeholderCache_(options_.placeholderCacheCapacity) {
    // A ratio outside 1 to 8, or NaN, becomes 1 and is not clamped to the nearer bound: 9 gives 1,
    // not 8. Later code can therefore divide by the ratio without a test.
    if (!(options_.pixelRatio >= 1) || options_.pixelRatio > 8) {
        options_.pixelRatio = 1;
    }
    // After this the function is always set, and syncMainThreadSpan calls it unchecked.
    if (!options_.isMainThread) {
        options_.isMainThread = defaultIsMainThread;
    }
}

ProcessIconProvider& ProcessIconProvider::shared() {
    // Never destroyed, like the shared resolver whose workers use it: a load still running when
    // the program exits must not find the provider torn down under it.
    static auto* provider = [] {
        Options options;
        double ratio = 1;
        // Screens can be asked only when the application is a QGuiApplication; with a plain core
        // application, or none, the ratio stays 1. The largest ratio wins, so icons are scaled
        // down on the other screens and not up.
        if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
            for (const QScreen* screen : QGuiApplication::screens()) {
                if (screen->devicePixelRatio() > ratio) {
                    ratio = screen->devicePixelRatio();
                }
            }
        }
        options.pixelRatio = ratio;
        options.profiler = &ComponentProfiler::shared(BenchmarkProcessKind::app);
        return new ProcessIconProvider(
            std::make_shared<LinuxProcessIconPlatform>(LinuxProcessIconPlatform::systemFolders()),
            std::move(options));
    }();
    return *provider;
}

// The process id is not part of the key, so processes with the same bundle identifier, display
// name and absolute name share one entry. A name without a leading slash leaves the last part
// empty, and a missing bundle identifier gives the same key as an empty one.
std::string ProcessIconProvider::cacheKeyString(const ProcessDrain& process, double size) {
    // Truncation toward zero; a size no integer holds keys as 0.
    std::int64_t whole = 0;
    // Converting a double that does not fit the integer type is undefined behaviour. The bounds
    // lie just inside the 64-bit limit of about 9.22e18, and infinities and NaN are turned away
    // first.
    if (std::isfinite(size) && size > -9.0e18 && size < 9.0e18) {
        whole = static_cast<std::int64_t>(size);
    }
    std::string key = std::to_string(whole);
    key += "::";
    key += process.bundleID.value_or("");
    key += "::";
    key += processDisplayName(process);
    key += "::";
    if (text::startsWith(process.name, "/")) {
        key += process.name;
    }
    return key;
}

// Device pixels for a logical size, from 1 to 1024 and rounded up: 28 at ratio 1.5 gives 42. Zero,
// negative and NaN sizes give 1. Keep this in step with blankImage.
int ProcessIconProvider::pixelSizeFor(double size) const {
    const double side = size * options_.pixelRatio;
    if (!(side >= 1)) {
        return 1;
    }
    return side > 1024 ? 1024 : static_cast<int>(std::ceil(side));
}

// Opens a span only for work done on the GUI thread while profiling is on. In the other cases the
// result is nullopt, which endSpan accepts, so callers need no test of their own. The null check
// must stay first, as the later tests use the profiler.
std::optional<ComponentProfileSpan>
ProcessIconProvider::syncMainThreadSpan(std::string_view component,
                                        std::map<std::string, std::string> context) const {
    if (options_.profiler == nullptr || !options_.isMainThread() ||
        !options_.profiler->isEnabled()) {
        return std::nullopt;
    }
    return options_.profiler->beginSpan(component, std::nullopt,
                                        options_.profiler->makeCorrelationID("sync-icon"),
                                        std::move(context));
}

void ProcessIconProvider::endSpan(const std::optional<ComponentProfileSpan>& span) const {
    if (span && options_.profiler != nullptr) {
        options_.profiler->endSpan(span);
    }
}

// Looks in the image cache first and otherwise runs chain, load and scaling on the calling thread.
// No lock is held across the load, so two threads that miss together can both load the same icon.
QImage ProcessIconProvider::icon(const ProcessDrain& process, double size) {
    const auto span = syncMainThreadSpan(BenchmarkComponent::appUIDirectIconLoad,
                                         {{"process", processDisplayName(process)}});
    const std::string key = cacheKeyString(process, size);
    QImage result;
    if (auto cached = cache_.find(key)) {
        result = *cached;
    } else {
        const QImage loaded = loadImage(process, resolveIconMetadata(process), size);
        const int pixels = pixelSizeFor(size);
        // A platform image may come in another size. Scaling keeps the proportions, so a 64 by 32
        // image asked for at 32 pixels becomes 32 by 16 and not a square.
        result = loaded.size() == QSize(pixels, pixels)
                     ? loaded
                     : loaded.scaled(pixels, pixels, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        // Set after the scaling, so that both branches carry the provider's ratio into the cache.
        result.setDevicePixelRatio(options_.pixelRatio);
        cache_.store(key, result);
    }
    endSpan(span);
    return result;
}

// Uses neither the platform nor the caches, which lets a view call it while the real icon is still
// loading. A system process gets the drawn chip here even where loadImage would find a logo.
QImage ProcessIconProvider::placeholderIcon(const ProcessDrain& process, double size) const {
    if (isAppleProcess(process)) {
        return appleSystemIcon(size, options_.pixelRatio);
    }
    return generateLetterIcon(process, size, options_.pixelRatio);
}

std::optional<QImage> ProcessIconProvider::cachedIcon(const ProcessDrain& process,
                                                      double size) const {
    return cache_.find(cacheKeyString(process, size));
}

void ProcessIconProvider::prewarmIcons(const std::vector<ProcessDrain>& processes, double size,
                                       std::size_t limit) {
    // The limit counts positions in the list, not loads: with a limit of 10 and the first ten
    // cached, nothing is loaded even if the eleventh is missing.
    const std::size_t count = std::min(processes.size(), limit);
    for (std::size_t i = 0; i < count; ++i) {
        if (!cache_.contains(cacheKeyString(processes[i], size))) {
            // The returned image is dropped; the call is made for the entry it leaves in the
            // cache.
            icon(processes[i], size);
        }
    }
}

ProcessIconSource ProcessIconProvider::iconSource(const ProcessDrain& process) {
    return resolveIconMetadata(process).source;
}

bool ProcessIconProvider::isAppleProcess(const ProcessDrain& process) {
    return isAppleSystemProcess(process);
}

// Accepts a bare name or a path in any case: "/usr/local/bin/Python3" is reduced to "python3" and
// found. The whole leaf must match, so "python3.11" finds nothing. The returned view points into
// the constant table and stays valid for the whole run.
std::optional<std::string_view>
ProcessIconProvider::knownCLIAppBundleID(std::string_view processName) {
    const std::string leaf = text::lowercased(lastPathComponent(text::lowercased(processName)));
    for (const auto& [tool, bundleID] : kKnownTools) {
        if (tool == leaf) {
            return bundleID;
        }
    }
    return std::nullopt;
}

// Empty both when the tool is unknown and when the platform has no application for its identifier;
// the chain then moves on to the next source.
std::optional<std::string>
ProcessIconProvider::knownCLIAppPath(std::string_view processName) const {
    if (auto bundleID = knownCLIAppBundleID(processName)) {
        return platform_->applicationPath(std::string(*bundleID));
    }
    return std::nullopt;
}

// Runs the source chain once per key. The order of the tests is the priority, and it puts known
// tools and system processes before the executable's own path: a process named "/usr/bin/git"
// takes the tool's application if that is found, and its own file icon only if not.
ResolvedIconMetadata ProcessIconProvider::resolveIconMetadata(const ProcessDrain& process) {
    // Size 0 stands for every size, because the source and path do not depend on it.
    const std::string key = cacheKeyString(process, 0);
    if (auto cached = metadataCache_.find(key)) {
        return *cached;
    }
    // A lambda, so that each source can return at once while the result still passes through the
    // single store below.
    const auto resolve = [&]() -> ResolvedIconMetadata {
        if (process.bundleID) {
            if (auto path = platform_->applicationPath(*process.bundleID)) {
                return {ProcessIconSource::bundleID, std::move(path)};
            }
        }
        // Process ids outside the 32-bit range have no running application.
        if (process.pid >= std::numeric_limits<std::int32_t>::min() &&
            process.pid <= std::numeric_limits<std::int32_t>::max()) {
            // The icon is fetched only to learn whether there is one. A running application
            // without an icon does not end the chain, and loadImage asks again at the size it
            // needs.
            if (auto application = platform_->runningApplication(
                    process.pid, pixelSizeFor(displayIconSelectionSize));
                application && !application->icon.isNull()) {
                return {ProcessIconSource::runningApplication, application->bundlePath};
            }
        }
        // A bundle path counts only if it exists on disk; otherwise the remaining sources still
        // get their turn.
        if (auto bundle = processAppBundlePath(process); bundle && platform_->fileExists(*bundle)) {
            return {ProcessIconSource::appBundlePath, std::move(bundle)};
        }
        if (auto path = knownCLIAppPath(process.name)) {
            return {ProcessIconSource::knownCLI, std::move(path)};
        }
        if (isAppleProcess(process)) {
            return {ProcessIconSource::appleSystem, std::nullopt};
        }
        // Only a name with a leading slash is taken as a file path; a bare name that matched
        // nothing above ends as a letter.
        if (text::startsWith(process.name, "/") && platform_->fileExists(process.name)) {
            return {ProcessIconSource::executablePath, process.name};
        }
        return {ProcessIconSource::generatedLetter, std::nullopt};
    };
    ResolvedIconMetadata result = resolve();
    // The letter outcome is stored too, so a process without any icon does not repeat the platform
    // lookups while its entry stays cached.
    metadataCache_.store(key, result);
    return result;
}

// Turns a chain result into pixels without touching the image cache. If the source no longer
// yields an image, the letter icon takes its place, while the metadata still names the original
// source.
QImage ProcessIconProvider::loadImage(const ProcessDrain& process,
                                      const ResolvedIconMetadata& metadata,
                                      double targetSize) const {
    const int pixels = pixelSizeFor(targetSize);
    QImage image;
    switch (metadata.source) {
    case ProcessIconSource::runningApplication:
        // The range is tested again because the metadata may have been cached for another process
        // with the same key but a different id.
        if (process.pid >= std::numeric_limits<std::int32_t>::min() &&
            process.pid <= std::numeric_limits<std::int32_t>::max()) {
            if (auto application = platform_->runningApplication(process.pid, pixels);
                application && !application->icon.isNull()) {
                image = application->icon;
                break;
            }
        }
        // The application may have quit since the metadata was cached; the icon of its recorded
        // bundle path then stands in.
        if (metadata.iconPath) {
            image = platform_->fileIcon(*metadata.iconPath, pixels);
        }
        break;
    case ProcessIconSource::bundleID:
    case ProcessIconSource::appBundlePath:
    case ProcessIconSource::executablePath:
    case ProcessIconSource::knownCLI:
        if (metadata.iconPath) {
            image = platform_->fileIcon(*metadata.iconPath, pixels);
        }
        break;
    case ProcessIconSource::appleSystem:
        // The folded row of the system's processes shows the distribution's logo.
        if (process.bundleID == AppleProcessDetector::systemProcessesBundleID) {
            if (QImage logo = platform_->systemLogoIcon(pixels); !logo.isNull()) {
                image = std::move(logo);
                break;
            }
        }
        // Returned directly, since the drawn icon already has its size and ratio.
        return appleSystemIcon(targetSize, options_.pixelRatio);
    case ProcessIconSource::generatedLetter:
        break;
    }
    if (image.isNull()) {
        return generateLetterIcon(process, targetSize, options_.pixelRatio);
    }
    // Only the ratio is set here. The platform's image may still differ from the requested size,
    // and icon() does the scaling.
    image.setDevicePixelRatio(options_.pixelRatio);
    return image;
}

// Draws a white rounded square with a black chip. At size 28 and ratio 1 the square is 26 wide
// after the one-pixel margin, its corner radius is 6.24 and the symbol is 15.68 wide.
QImage ProcessIconProvider::appleSystemIcon(double size, double pixelRatio) {
    int pixels = 1;
    QImage image = blankImage(size, pixelRatio, &pixels);
    const double side = logicalSide(pixels, image.devicePixelRatio());
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF inset = QRectF(0, 0, side, side).adjusted(1, 1, -1, -1);
    // Up to a side of 2 the margins use up the whole square, and the image stays transparent.
    if (inset.isEmpty()) {
        return image;
    }
    const double radius = 0.24 * std::min(inset.width(), inset.height());
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(inset, radius, radius);
    // Linux has no one system logo: a processor chip stands for the system in black on the
    // square, where a blank square would read as a missing icon.
    const double symbol = 0.56 * side;
    const QPointF centre = inset.center();
    SystemSymbol::paint(
        painter, QStringLiteral("cpu"),
        QRectF(centre.x() - symbol / 2, centre.y() - symbol / 2 + 0.2, symbol, symbol), Qt::black);
    return image;
}

// Takes a whole grapheme, not a byte, so a first letter of several UTF-8 bytes is not cut apart.
// An empty name gives an empty string.
QString ProcessIconProvider::letterFor(const std::string& displayName) {
    return QString::fromStdString(text::uppercased(text::prefixGraphemes(displayName, 1)));
}

QColor ProcessIconProvider::letterColour(const std::string& displayName) {
    // Any hash that is stable within a run; the magnitude of the most negative value is
    // taken in unsigned arithmetic, so it cannot overflow.
    const std::uint64_t bits = std::hash<std::string>{}(displayName);
    const auto hash = static_cast<std::int64_t>(bits);
    // Negation in two's complement: a hash of -1 has all bits set and gives 1.
    const std::uint64_t magnitude = hash < 0 ? ~bits + 1 : bits;
    // Only the hue varies: a magnitude of 725 leaves 5 after the modulo, a hue of 5/360.
    // Saturation and value are fixed, so all letter discs are equally strong.
    const double hue = static_cast<double>(magnitude % 360) / 360.0;
    return QColor::fromHsvF(static_cast<float>(hue), 0.5f, 0.7f, 1.0f);
}

// Letter and colour both come from the display name, so processes with the same display name look
// alike. At a side of 28 the letter is 12.6 high in font size.
QImage ProcessIconProvider::generateLetterIcon(const ProcessDrain& process, double size,
                                               double pixelRatio) {
    int pixels = 1;
    QImage image = blankImage(size, pixelRatio, &pixels);
    const double side = logicalSide(pixels, image.devicePixelRatio());
    const std::string displayName = processDisplayName(process);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QRectF bounds(0, 0, side, side);
    const QRectF inset = bounds.adjusted(1, 1, -1, -1);
    // An image too small for the margins gets no disc, but the letter is still drawn.
    if (!inset.isEmpty()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(letterColour(displayName));
        painter.drawEllipse(inset);
    }
    const QString letter = letterFor(displayName);
    if (!letter.isEmpty()) {
        painter.setPen(Qt::white);
        painter.setFont(systemFont(0.45 * side, QFont::Bold));
        painter.drawText(bounds, Qt::AlignCenter | Qt::TextSingleLine, letter);
    }
    return image;
}

// Each reference is made on first use and kept for the provider's life. call_once makes other
// threads wait until it is ready; after that it is only read, so returning a reference needs no
// lock. A null reference is kept too, and then no image counts as generic.
const QImage& ProcessIconProvider::genericReference(bool application) const {
    const int pixels = pixelSizeFor(displayIconSelectionSize);
    if (application) {
        std::call_once(genericAppOnce_, [&] {
            genericApp_ = normalised(platform_->genericApplicationIcon(pixels));
        });
        return genericApp_;
    }
    std::call_once(genericExecutableOnce_, [&] {
        genericExecutable_ = normalised(platform_->genericExecutableIcon(pixels));
    });
    return genericExecutable_;
}

// Compares whole images, so only one loaded at displayIconSelectionSize, the size of the
// references, can match. Both sides are converted first, because QImage treats different formats
// as unequal.
bool ProcessIconProvider::isGenericPlaceholderIcon(const QImage& image, ProcessIconSource source,
                                                   const ProcessDrain& process) {
    const double ratio = image.devicePixelRatio() > 0 ? image.devicePixelRatio() : 1.0;
    // The key holds the logical width: 56 pixels at ratio 2 give 28. The source is part of it
    // because it decides which reference applies.
    const std::string key =
        cacheKeyString(process, image.width() / ratio) + "::" + std::string(rawValue(source));
    if (auto cached = placeholderCache_.find(key)) {
        return *cached;
    }
    bool generic = false;
    switch (source) {
    case ProcessIconSource::bundleID:
    case ProcessIconSource::runningApplication:
    case ProcessIconSource::appBundlePath:
    case ProcessIconSource::knownCLI: {
        const QImage& reference = genericReference(true);
        generic = !reference.isNull() && !image.isNull() && normalised(image) == reference;
        break;
    }
    case ProcessIconSource::executablePath: {
        const QImage& reference = genericReference(false);
        generic = !reference.isNull() && !image.isNull() && normalised(image) == reference;
        break;
    }
    // Icons drawn by the provider have no generic counterpart on the desktop.
    case ProcessIconSource::appleSystem:
    case ProcessIconSource::generatedLetter:
        break;
    }
    placeholderCache_.store(key, generic);
    return generic;
}

ProcessIconResolution ProcessIconProvider::iconResolution(const ProcessDrain& process) {
    const ResolvedIconMetadata metadata = resolveIconMetadata(process);
    // Loaded only for the comparison below; the image is neither returned nor put into the image
    // cache.
    const QImage image = loadImage(process, metadata, displayIconSelectionSize);
    return {metadata.source, metadata.iconPath,
            isGenericPlaceholderIcon(image, metadata.source, process)};
}

// Picks the group member whose icon should stand for the group, keeping the best candidate in one
// pass. With no candidates the grouped process itself is returned.
ProcessDrain
ProcessIconProvider::bestProcessForDisplayIcon(const ProcessDrain& groupedProcess,
                                               const std::vector<ProcessDrain>& candidates) {
    const std::string groupName = processDisplayName(groupedProcess);
    const auto span = syncMainThreadSpan(
        BenchmarkComponent::appUIDisplayIconSelect,
        {{"group", groupName}, {"candidates", std::to_string(candidates.size())}});
    struct Metrics {
        const ProcessDrain* candidate = nullptr;
        bool hasMeaningfulIcon = false;
        bool exactDisplayMatch = false;
        int sourceScore = 0;
        int metadataScore = 0;
        std::size_t nameLength = 0;
    };
    // True when `a` ranks strictly above `b`.
    const auto ranksAbove = [](const Metrics& a, const Metrics& b) {
        if (a.hasMeaningfulIcon != b.hasMeaningfulIcon) {
            return a.hasMeaningfulIcon;
        }
        if (a.exactDisplayMatch != b.exactDisplayMatch) {
            return a.exactDisplayMatch;
        }
        if (a.sourceScore != b.sourceScore) {
            return a.sourceScore > b.sourceScore;
        }
        if (a.metadataScore != b.metadataScore) {
            return a.metadataScore > b.metadataScore;
        }
        if (a.nameLength != b.nameLength) {
            return a.nameLength < b.nameLength;
        }
        return a.candidate->pid < b.candidate->pid;
    };
    std::optional<Metrics> best;
    std::unordered_set<std::string> seen;
    for (const ProcessDrain& candidate : candidates) {
        // Repeated ids are skipped before any icon is loaded; the first occurrence counts.
        if (!seen.insert(candidate.id()).second) {
            continue;
        }
        const ResolvedIconMetadata metadata = resolveIconMetadata(candidate);
        bool generic = false;
        Metrics metrics;
        metrics.candidate = &candidate;
        switch (metadata.source) {
        case ProcessIconSource::bundleID:
        case ProcessIconSource::runningApplication:
        case ProcessIconSource::appBundlePath:
        case ProcessIconSource::knownCLI: {
            const QImage image = loadImage(candidate, metadata, displayIconSelectionSize);
            generic = isGenericPlaceholderIcon(image, metadata.source, candidate);
            metrics.hasMeaningfulIcon = !generic;
            break;
        }
        // The system icon counts as meaningful without being loaded, whereas a bare executable or
        // a letter keeps the default of false.
        case ProcessIconSource::appleSystem:
            metrics.hasMeaningfulIcon = true;
            break;
        case ProcessIconSource::executablePath:
        case ProcessIconSource::generatedLetter:
            break;
        }
        metrics.exactDisplayMatch =
            text::equalsCaseInsensitive(processDisplayName(candidate), groupName);
        metrics.sourceScore = sourceScore(metadata.source, generic);
        metrics.metadataScore = processPresentationScore(candidate);
        metrics.nameLength = text::graphemeCount(candidate.name);
        // The comparison is strict, so on a complete tie the earlier candidate stays.
        if (!best || ranksAbove(metrics, *best)) {
            best = metrics;
        }
    }
    // Copied out, because the metrics only point into the caller's list.
    ProcessDrain result = best ? *best->candidate : groupedProcess;
    endSpan(span);
    return result;
}

ProcessDrain
ProcessIconProvider::bestProcessForRealIcon(const ProcessDrain& groupedProcess,
                                            const std::vector<ProcessDrain>& candidates) {
    return bestProcessForDisplayIcon(groupedProcess, candidates);
}

} // namespace voltaro
