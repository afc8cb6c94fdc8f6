/*
 * Finds the desktop entry that belongs to an entry id, an entry file's path or a running
 * executable. The first lookup of whichever kind walks the application folders once, parses their
 * .desktop files and fills lookup tables that hold positions in one shared entry list. Later
 * lookups only read those tables and return copies. The order of the folders given at construction
 * matters, because the first entry to claim an id or a program keeps it.
 */
#include "ui/icons/desktop_entry_index.h"

#include "core/text.h"
#include "platform/file_read.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace voltaro {
namespace {

constexpr std::size_t kMaxDesktopFileBytes = 256 * 1024;
constexpr std::size_t kMaxEntries = 20000;

// The words of an Exec value: blanks separate, double quotes group, a backslash inside quotes
// escapes the next character.
std::vector<std::string> execWords(std::string_view exec) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted) {
            if (c == '\\' && i + 1 < exec.size()) {
                word += exec[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                word += c;
            }
        } else if (c == '"') {
            quoted = true;
            // Set at the quote rather than at the first character, so that an empty pair of quotes
            // still counts as a word.
            inWord = true;
        } else if (c == ' ' || c == '\t') {
            if (inWord) {
                words.push_back(std::move(word));
                // A moved-from string has an unspecified value, so it is cleared before the next
                // word is built in it.
                word.clear();
                inWord = false;
            }
        } else {
            word += c;
            inWord = true;
        }
    }
    // The last word has no blank after it to end it. An unclosed quote also ends here, with the
    // rest of the text as one word.
    if (inWord) {
        words.push_back(std::move(word));
    }
    return words;
}

std::string fileName(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string canonicalOrEmpty(const std::string& path) {
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    return error ? std::string() : canonical.string();
}

// A larger entry is no entry; a FIFO or device in an entry's place is never waited on.
std::optional<std::string> readSmallFile(const std::string& path) {
    // One byte over the limit is requested so that a file that is too long can be told from one of
    // exactly 262144 bytes.
    auto text = readSmallRegularFile(path, kMaxDesktopFileBytes + 1);
    if (!text || text->size() > kMaxDesktopFileBytes) {
        return std::nullopt;
    }
    return text;
}

} // namespace

// Skips a leading env with its options and assignments: "env LANG=C viewer %U" gives "viewer". The
// result is empty when no word is left or when the next one is a field code such as %U.
std::string desktopExecProgram(std::string_view exec) {
    const auto words = execWords(exec);
    std::size_t i = 0;
    if (i < words.size() && fileName(words[i]) == "env") {
        ++i;
        while (i < words.size() &&
               (words[i].find('=') != std::string::npos || text::startsWith(words[i], "-"))) {
            ++i;
        }
    }
    if (i >= words.size() || text::startsWith(words[i], "%")) {
        return {};
    }
    return words[i];
}

std::optional<DesktopEntry> parseDesktopEntry(std::string_view content) {
    DesktopEntry entry;
    bool inGroup = false;
    bool application = false;
    bool hidden = false;
    for (const auto line : text::nonEmptyLines(content)) {
        const std::string trimmedLine = text::trimmed(line);
        if (trimmedLine.empty() || trimmedLine[0] == '#') {
            continue;
        }
        if (trimmedLine[0] == '[') {
            // Another group's header turns reading off again, so the Exec of a "[Desktop Action
            // ...]" group can't replace the main one.
            inGroup = trimmedLine == "[Desktop Entry]";
            continue;
        }
        if (!inGroup) {
            continue;
        }
        // Splitting at the first equals sign keeps later ones in the value: "Exec=env A=b app"
        // yields "env A=b app".
        const auto equals = trimmedLine.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        // Localised keys ("Icon[de]") are not ours to read.
        const std::string key = text::trimmed(std::string_view(trimmedLine).substr(0, equals));
        const std::string value = text::trimmed(std::string_view(trimmedLine).substr(equals + 1));
        if (key == "Type") {
            application = value == "Application";
        } else if (key == "Hidden") {
            hidden = value == "true";
        } else if (key == "Icon") {
            entry.icon = value;
        } else if (key == "Exec") {
            entry.program = desktopExecProgram(value);
        } else if (key == "TryExec") {
            entry.tryExec = value;
        }
    }
    if (!application || hidden) {
        return std::nullopt;
    }
    return entry;
}

DesktopEntryIndex::DesktopEntryIndex(std::vector<std::string> applicationFolders,
                                     std::vector<std::string> programFolders)
    : applicationFolders_(std::move(applicationFolders)),
      programFolders_(std::move(programFolders)) {}

void DesktopEntryIndex::load() const {
    namespace fs = std::filesystem;
    for (const auto& folder : applicationFolders_) {
        std::error_code error;
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied,
                                            error);
        // A failed open or step ends the walk of this folder only; the next folder is still tried.
        for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            if (entries_.size() >= kMaxEntries) {
                return;
            }
            const fs::path& path = it->path();
            std::error_code statError;
            if (path.extension() != ".desktop" || !it->is_regular_file(statError)) {
                continue;
            }
            std::string id = fs::relative(path, folder, statError).string();
            if (statError || id.size() <= 8) {
                continue;
            }
            // Drops the 8 characters of ".desktop" and turns folders into dashes:
            // "kde/viewer.desktop" becomes "kde-viewer".
            id.resize(id.size() - 8);
            std::replace(id.begin(), id.end(), '/', '-');
            if (byID_.contains(id)) {
                continue;
            }
            const auto content = readSmallFile(path.string());
            if (!content) {
                continue;
            }
            auto entry = parseDesktopEntry(*content);
            if (!entry) {
                // A hidden entry still hides the same id in later folders.
                byID_.emplace(id, std::size_t(-1));
                continue;
            }
            entry->id = id;
            entry->path = path.string();
            const std::size_t index = entries_.size();
            entries_.push_back(std::move(*entry));
            byID_.emplace(id, index);
            // The path is read from the stored entry because the local one has been moved from.
            byPath_.emplace(entries_.back().path, index);
        }
    }
    for (std::size_t index = 0; index < entries_.size(); ++index) {
        const DesktopEntry& entry = entries_[index];
        // Exec goes before TryExec, and emplace never overwrites, so an earlier entry keeps a
        // program that a later one also names.
        for (const std::string* program : {&entry.program, &entry.tryExec}) {
            if (program->empty()) {
                continue;
            }
            if (program->front() == '/') {
                if (auto canonical = canonicalOrEmpty(*program); !canonical.empty()) {
                    byProgramFile_.emplace(canonical, index);
                }
                byProgramFile_.emplace(*program, index);
            } else if (program->find('/') == std::string::npos) {
                // A bare name is looked up as a shell would search its path: the first folder that
                // holds it wins.
                for (const auto& folder : programFolders_) {
                    if (auto canonical = canonicalOrEmpty(folder + "/" + *program);
                        !canonical.empty()) {
                        byProgramFile_.emplace(canonical, index);
                        break;
                    }
                }
            }
            byProgramName_.emplace(fileName(*program), index);
        }
    }
}

std::optional<DesktopEntry> DesktopEntryIndex::byID(const std::string& id) const {
    std::call_once(loaded_, [this] { load(); });
    const auto it = byID_.find(id);
    // Hidden ids are stored with the largest size_t as position, which this range check turns into
    // no result.
    if (it == byID_.end() || it->second >= entries_.size()) {
        return std::nullopt;
    }
    return entries_[it->second];
}

std::optional<DesktopEntry> DesktopEntryIndex::byPath(const std::string& path) const {
    std::call_once(loaded_, [this] { load(); });
    const auto it = byPath_.find(path);
    if (it == byPath_.end()) {
        return std::nullopt;
    }
    return entries_[it->second];
}

// Tries the path as given, then with symbolic links resolved, and last the bare file name. That
// last step ignores the folder, so "/opt/x/viewer" can match an entry whose Exec is just "viewer".
std::optional<DesktopEntry> DesktopEntryIndex::forExecutable(const std::string& path) const {
    std::call_once(loaded_, [this] { load(); });
    for (const std::string& key : {path, canonicalOrEmpty(path)}) {
        // The resolved key is empty when the path can't be resolved, for instance because the file
        // is gone.
        if (auto it = byProgramFile_.find(key); !key.empty() && it != byProgramFile_.end()) {
            return entries_[it->second];
        }
    }
    if (auto it = byProgramName_.find(fileName(path)); it != byProgramName_.end()) {
        return entries_[it->second];
    }
    return std::nullopt;
}

} // namespace voltaro
