#include "naming/row_distinction.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <map>
#include <string_view>
#include <vector>

#include "naming/process_display.h"

namespace voltaro {
namespace {

// The parts of a collector key: "application:<uid>:<id>", "program:<uid>:<where>:<path>" (where
// is "session-<n>" or a control group) or "process:<pid>". Parts a key does not have stay empty.
struct KeyParts {
    // The key says where the row runs (an application or program key); a lone process's says
    // nothing, so no part of another row can be told apart from it.
    bool known = false;
    std::string owner;
    std::string application;
    std::string folder;
    std::string where;
};

std::string_view takeField(std::string_view& rest) {
    const auto colon = rest.find(':');
    const std::string_view field = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    return field;
}

KeyParts keyParts(const ProcessDrain& row) {
    KeyParts parts;
    if (!row.processGroupKey) {
        return parts;
    }
    std::string_view rest = *row.processGroupKey;
    const std::string_view kind = takeField(rest);
    if (kind == "application") {
        parts.known = true;
        parts.owner = takeField(rest);
        parts.application = rest;
    } else if (kind == "program") {
        parts.known = true;
        parts.owner = takeField(rest);
        parts.where = takeField(rest);
        // The program's path: its folder is what can differ.
        if (const auto slash = rest.rfind('/'); slash != std::string_view::npos) {
            parts.folder = slash == 0 ? std::string("/") : std::string(rest.substr(0, slash));
        }
    }
    return parts;
}

constexpr std::string_view kFacetSeparator = " · ";

enum class Facet { owner, application, folder, where };

const std::string& facetOf(const KeyParts& parts, Facet facet) {
    switch (facet) {
    case Facet::owner:
        return parts.owner;
    case Facet::application:
        return parts.application;
    case Facet::folder:
        return parts.folder;
    case Facet::where:
        break;
    }
    return parts.where;
}

std::vector<std::string_view> folderComponents(std::string_view folder) {
    std::vector<std::string_view> components;
    std::size_t start = 0;
    while (start <= folder.size()) {
        const auto slash = folder.find('/', start);
        const auto end = slash == std::string_view::npos ? folder.size() : slash;
        if (end > start) {
            components.push_back(folder.substr(start, end - start));
        }
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return components;
}

// The last `count` components of a folder, the whole folder once they reach its start.
std::string folderTail(std::string_view folder, std::size_t count) {
    const auto components = folderComponents(folder);
    if (count >= components.size()) {
        return std::string(folder);
    }
    std::string tail = "…";
    for (std::size_t i = components.size() - count; i < components.size(); ++i) {
        tail += '/';
        tail += components[i];
    }
    return tail;
}

// A folder short enough to read whole in a row.
constexpr std::size_t kWholeFolderLength = 24;

// The folder, or for a long one the shortest end of it that no other folder of the list ends in
// the same way.
std::string shortFolder(const std::string& folder, std::span<const std::string> folders) {
    if (folder.size() <= kWholeFolderLength) {
        return folder;
    }
    const std::size_t depth = folderComponents(folder).size();
    for (std::size_t count = 1; count < depth; ++count) {
        const std::string tail = folderTail(folder, count);
        const bool shared = std::any_of(folders.begin(), folders.end(), [&](const auto& other) {
            return other != folder && folderTail(other, count) == tail;
        });
        if (!shared) {
            return tail;
        }
    }
    return folder;
}

// The user id a key names; none for a key without one (a lone process).
std::optional<std::int64_t> ownerID(const std::string& owner) {
    std::int64_t uid = 0;
    const auto* end = owner.data() + owner.size();
    const auto [parsed, error] = std::from_chars(owner.data(), end, uid);
    if (owner.empty() || error != std::errc{} || parsed != end) {
        return std::nullopt;
    }
    return uid;
}

// None where the key names no user: nothing is said of a user that is not known.
std::optional<std::string> ownerText(const std::string& owner, const UserNameLookup& userName) {
    const auto uid = ownerID(owner);
    if (!uid) {
        return std::nullopt;
    }
    return userLabel(*uid, userName);
}

// A service is known by its unit; a login session by its number. Anything else (a terminal's
// scope) reads best as the process the user sees in a process list.
std::optional<std::string> whereText(const std::string& where) {
    if (where.starts_with("session-")) {
        return "session " + where.substr(8);
    }
    const auto slash = where.rfind('/');
    const std::string unit = slash == std::string::npos ? where : where.substr(slash + 1);
    if (unit.ends_with(".service")) {
        return unit;
    }
    return std::nullopt;
}

} // namespace

StringMap<std::string> rowDistinctions(std::span<const ProcessDrain> rows,
                                       const StringMap<ProcessDrain>& representativeByID,
                                       const UserNameLookup& userName) {
    std::vector<const ProcessDrain*> pointers;
    pointers.reserve(rows.size());
    for (const auto& row : rows) {
        pointers.push_back(&row);
    }
    return rowDistinctions(std::span<const ProcessDrain* const>(pointers), representativeByID,
                           userName);
}

StringMap<std::string> rowDistinctions(std::span<const ProcessDrain* const> rows,
                                       const StringMap<ProcessDrain>& representativeByID,
                                       const UserNameLookup& userName) {
    std::map<std::string, std::vector<const ProcessDrain*>> rowsByName;
    for (const auto* row : rows) {
        rowsByName[processDisplayName(*row)].push_back(row);
    }
    StringMap<std::string> distinctions;
    for (const auto& [name, named] : rowsByName) {
        if (named.size() < 2) {
            continue;
        }
        std::vector<KeyParts> parts;
        parts.reserve(named.size());
        std::vector<std::string> folders;
        for (const auto* row : named) {
            parts.push_back(keyParts(*row));
            folders.push_back(parts.back().folder);
        }
        // The shown text of one facet of one row; none where the row has nothing to show for it.
        const auto facetText = [&](std::size_t i, Facet facet) -> std::optional<std::string> {
            switch (facet) {
            case Facet::owner:
                return ownerText(parts[i].owner, userName);
            case Facet::application:
                if (parts[i].application.empty()) {
                    return std::nullopt;
                }
                return parts[i].application;
            case Facet::folder:
                if (parts[i].folder.empty()) {
                    return std::nullopt;
                }
                return shortFolder(parts[i].folder, folders);
            case Facet::where:
                break;
            }
            return whereText(parts[i].where);
        };
        // Each row says the fewest facets (the earlier ones where several would do) that set it
        // apart from every other row of its name: the first facet that differs anywhere in the
        // group would give every row that shares it one label.
        constexpr std::array kFacets = {Facet::owner, Facet::application, Facet::folder,
                                        Facet::where};
        std::vector<unsigned> masks;
        for (unsigned mask = 1; mask < (1U << kFacets.size()); ++mask) {
            masks.push_back(mask);
        }
        std::stable_sort(masks.begin(), masks.end(), [](unsigned a, unsigned b) {
            return std::popcount(a) < std::popcount(b);
        });
        std::vector<std::string> labels(named.size());
        for (std::size_t i = 0; i < named.size(); ++i) {
            std::array<std::optional<std::string>, kFacets.size()> texts;
            for (std::size_t f = 0; f < kFacets.size(); ++f) {
                texts[f] = facetText(i, kFacets[f]);
            }
            for (const unsigned mask : masks) {
                const auto in = [mask](std::size_t f) { return (mask & (1U << f)) != 0; };
                bool shown = true;
                for (std::size_t f = 0; f < kFacets.size(); ++f) {
                    shown = shown && (!in(f) || texts[f].has_value());
                }
                if (!shown) {
                    continue;
                }
                bool apart = true;
                for (std::size_t j = 0; j < named.size() && apart; ++j) {
                    if (j == i) {
                        continue;
                    }
                    bool differs = false;
                    for (std::size_t f = 0; f < kFacets.size(); ++f) {
                        // Nothing is known of a lone process's row, nor the user of a key
                        // without one: it may share this row's.
                        const bool unknown = !parts[j].known || (kFacets[f] == Facet::owner &&
                                                                 !ownerID(parts[j].owner));
                        differs = differs ||
                                  (in(f) && !unknown &&
                                   facetOf(parts[j], kFacets[f]) != facetOf(parts[i], kFacets[f]));
                    }
                    apart = differs;
                }
                if (!apart) {
                    continue;
                }
                std::string label;
                for (std::size_t f = 0; f < kFacets.size(); ++f) {
                    if (in(f)) {
                        if (!label.empty()) {
                            label += kFacetSeparator;
                        }
                        label += *texts[f];
                    }
                }
                labels[i] = std::move(label);
                break;
            }
        }
        for (std::size_t i = 0; i < named.size(); ++i) {
            // Nothing else sets this row apart, or its label reads like another's: its process
            // does. A grouped row's own pid is synthetic: the process it is drawn from stands in.
            const bool shared =
                labels[i].empty() || std::count(labels.begin(), labels.end(), labels[i]) > 1;
            const ProcessDrain& row = *named[i];
            const std::string id = row.id();
            if (shared) {
                std::int64_t pid = row.pid;
                if (const auto source = representativeByID.find(id);
                    source != representativeByID.end()) {
                    pid = source->second.pid;
                }
                if (pid > 0) {
                    labels[i] = "pid " + std::to_string(pid);
                } else if (labels[i].empty()) {
                    continue;
                }
            }
            distinctions.emplace(id, labels[i]);
        }
    }
    return distinctions;
}

std::string userLabel(std::int64_t uid, const UserNameLookup& userName) {
    if (userName) {
        if (auto name = userName(uid); name && !name->empty()) {
            return "user " + *name;
        }
    }
    return "user " + std::to_string(uid);
}

} // namespace voltaro
