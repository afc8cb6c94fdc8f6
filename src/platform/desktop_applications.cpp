/*
 * Finds an application's name and icon from its desktop file id. byID() refuses unsuitable ids,
 * then answers from a cache; on a miss, load() tries the file names the id can stand for in each
 * folder and parses the text it gets. Folder order decides precedence, so systemFolders() lists
 * the user's own folders before the shared ones. The cache is the only state that changes after
 * construction, and lock_ guards it.
 */
#include "platform/desktop_applications.h"

#include "platform/environment.h"
#include "platform/file_read.h"

namespace voltaro {

namespace {

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// Keeps only absolute pieces, so "/a:b::/c" gives "/a" and "/c". A trailing colon leaves start
// equal to the list's size, where substr() is still valid and yields an empty piece.
std::vector<std::string> splitPaths(std::string_view list) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= list.size()) {
        const auto at = list.find(':', start);
        const auto piece = list.substr(start, at == std::string_view::npos ? at : at - start);
        if (!piece.empty() && piece.front() == '/') {
            out.emplace_back(piece);
        }
        if (at == std::string_view::npos) {
            break;
        }
        start = at + 1;
    }
    return out;
}

} // namespace

std::optional<DesktopApplication> parseDesktopApplication(std::string_view text) {
    bool inEntry = false;
    bool sawEntry = false;
    DesktopApplication application;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = trimmed(text.substr(start, end - start));
        start = end + 1;
        if (line.starts_with("[")) {
            // Each group header switches this on or off, so a Name inside "[Desktop Action new]"
            // cannot stand in for the application's own.
            inEntry = line == "[Desktop Entry]";
            sawEntry = sawEntry || inEntry;
            continue;
        }
        if (!inEntry) {
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string_view key = trimmed(line.substr(0, equals));
        const std::string_view value = trimmed(line.substr(equals + 1));
        // The first non-empty value wins. The whole key is compared, so a translated "Name[de]" is
        // passed over.
        if (key == "Name" && application.name.empty()) {
            application.name = std::string(value);
        } else if (key == "Icon" && application.icon.empty()) {
            application.icon = std::string(value);
        }
    }
    if (!sawEntry) {
        return std::nullopt;
    }
    return application;
}

bool isValidDesktopID(std::string_view id) {
    if (id.empty() || id.size() > 255 || id.front() == '.' || id.front() == '-') {
        return false;
    }
    // The explicit length of 3 keeps the NUL in the set; built from the pointer alone, the view
    // would end before it.
    return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

DesktopApplications::DesktopApplications(std::vector<std::string> applicationFolders)
    : folders_(std::move(applicationFolders)) {}

std::optional<DesktopApplication> DesktopApplications::byID(const std::string& id) const {
    // An id names a file in a folder; it never climbs out of one.
    if (!isValidDesktopID(id)) {
        return std::nullopt;
    }
    {
        std::lock_guard guard(lock_);
        if (auto it = byID_.find(id); it != byID_.end()) {
            return it->second;
        }
    }
    // The file reads happen outside the lock, so a slow disk does not hold up other lookups. Two
    // threads may then load the same id at once, and the later result replaces the earlier.
    std::optional<DesktopApplication> found = load(id);
    std::lock_guard guard(lock_);
    byID_.insert_or_assign(id, found);
    return found;
}

std::optional<DesktopApplication> DesktopApplications::load(const std::string& id) const {
    // "kde4-foo" may also be "kde4/foo.desktop": the id turns folder separators into dashes.
    std::vector<std::string> names{id + ".desktop"};
    if (const auto dash = id.find('-'); dash != std::string::npos) {
        std::string nested = id;
        // Just the first dash is turned: "kde4-foo-bar" is also tried as "kde4/foo-bar.desktop".
        // The id cannot start with a dash here, as byID() has already refused that.
        nested[dash] = '/';
        names.push_back(nested + ".desktop");
    }
    // Both spellings are tried in one folder before the next folder is looked at. A file without a
    // [Desktop Entry] group does not end the search.
    for (const std::string& folder : folders_) {
        for (const std::string& name : names) {
            if (auto text = readSmallRegularFile(folder + "/" + name, 256 * 1024)) {
                if (auto application = parseDesktopApplication(*text)) {
                    application->id = id;
                    return application;
                }
            }
        }
    }
    return std::nullopt;
}

std::vector<std::string> DesktopApplications::systemFolders() {
    const Environment& environment = ProcessEnvironment::shared();
    std::vector<std::string> bases;
    const auto home = environment.value("HOME");
    // An empty variable counts as unset, here and for XDG_DATA_DIRS below.
    if (auto dataHome = environment.value("XDG_DATA_HOME"); dataHome && !dataHome->empty()) {
        bases.push_back(*dataHome);
    } else if (home && !home->empty()) {
        bases.push_back(*home + "/.local/share");
    }
    if (home && !home->empty()) {
        bases.push_back(*home + "/.local/share/flatpak/exports/share");
    }
    bases.emplace_back("/var/lib/flatpak/exports/share");
    auto dataDirs = environment.value("XDG_DATA_DIRS");
    std::vector<std::string> dirs =
        dataDirs && !dataDirs->empty() ? splitPaths(*dataDirs)
                                       : std::vector<std::string>{"/usr/local/share", "/usr/share"};
    bases.insert(bases.end(), dirs.begin(), dirs.end());
    std::vector<std::string> folders;
    for (const std::string& base : bases) {
        folders.push_back(base + "/applications");
    }
    return folders;
}

const DesktopApplications& DesktopApplications::shared() {
    static const DesktopApplications applications(systemFolders());
    return applications;
}

} // namespace voltaro
