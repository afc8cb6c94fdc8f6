/*
 * Finds the parts of files that became resident in this process since an earlier snapshot and
 * gives them back to the kernel. The text of smaps is parsed into ranges whose pages match the
 * file, and pagemap then tells which of their pages are present. A snapshot keeps those flags by
 * address; the release step reads both sources again, compares page by page and advises the kernel
 * to drop the new ones. The snapshot must therefore be taken before the work whose pages are to
 * go.
 */
#include "runtime/mapped_file_release.h"

#include "platform/file_read.h"
#include "platform/unique_fd.h"

#include <algorithm>
#include <charconv>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace voltaro {
namespace {

// A process maps a few hundred ranges; each takes about a kilobyte of smaps text.
constexpr std::size_t kSmapsLimit = 16 * 1024 * 1024;

// Lowercase only, and that matters: smaps prints addresses in lowercase, while attribute names
// start with a capital. The first letter of "Anonymous" thus never passes for the start of an
// address.
bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Takes the field off the front of `rest` and leaves the space after it: "r--p 00001000" gives
// "r--p" and keeps " 00001000". At the end of the text both become empty.
std::string_view nextField(std::string_view& rest) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(begin);
    const auto end = std::min(rest.find(' '), rest.size());
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end);
    return field;
}

// The whole text must be digits, so empty text, a trailing character or an overflow fails. `value`
// may already have been changed when this returns false.
bool parseHex(std::string_view text, std::uintptr_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return error == std::errc() && end == text.data() + text.size();
}

// The size an attribute line gives ("Rss:   572 kB"), in kilobytes; absent when it is not one.
bool attributeKB(std::string_view line, std::string_view name, std::size_t& kb) {
    // The length is compared before the character after the name is read, and the colon keeps a
    // longer name with the same beginning from matching.
    if (!line.starts_with(name) || line.size() == name.size() || line[name.size()] != ':') {
        return false;
    }
    std::string_view rest = line.substr(name.size() + 1);
    const std::string_view number = nextField(rest);
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), kb);
    if (error != std::errc() || end != number.data() + number.size()) {
        // A partial parse may have stored the leading digits, such as 12 from "12x", so the number
        // is reset.
        kb = 0;
    }
    return true;
}

// One smaps entry while its lines are read. It can be judged only once all its attributes are in.
struct Range {
    CleanFileMapping mapping;
    bool candidate = false;
    std::size_t anonymousKB = 0;
    std::size_t lockedKB = 0;
    bool special = false; // locked, device memory or raw page frames, by its flags
};

// A range header: "start-end perms offset device inode   path". Only a private, read-only range of
// a file that is still there is a candidate: not a device's memory, nor a deleted or anonymous
// file (memfd).
bool parseHeader(std::string_view line, Range& range) {
    std::string_view rest = line;
    const std::string_view span = nextField(rest);
    const auto dash = span.find('-');
    if (dash == std::string_view::npos || !parseHex(span.substr(0, dash), range.mapping.start) ||
        !parseHex(span.substr(dash + 1), range.mapping.end)) {
        return false;
    }
    const std::string_view perms = nextField(rest);
    nextField(rest); // offset
    nextField(rest); // device
    nextField(rest); // inode
    // The path is the whole remainder, not one field, since it may contain spaces and the "
    // (deleted)" ending must be seen.
    const auto pathStart = rest.find_first_not_of(' ');
    const std::string_view path =
        pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
    // For "r-xp", positions 0, 1 and 3 are read, write and private; a shared range has 's' in the
    // last. The length check comes first so that no position lies outside the text.
    range.candidate = range.mapping.end > range.mapping.start && perms.size() >= 4 &&
                      perms[0] == 'r' && perms[1] != 'w' && perms[3] == 'p' &&
                      path.starts_with('/') && !path.starts_with("/dev/") &&
                      !path.starts_with("/memfd:") && !path.ends_with(" (deleted)");
    // True means the header was understood, even when the range is no candidate.
    return true;
}

// Compares whole fields. `flags` is a copy, so the caller can search the same text again for
// another flag.
bool hasFlag(std::string_view flags, std::string_view flag) {
    while (!flags.empty()) {
        if (nextField(flags) == flag) {
            return true;
        }
    }
    return false;
}

std::uintptr_t pageSize() {
    static const auto size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// A flag per page of `mapping`: whether it is in this process's page table (bit 63 of its
// /proc/self/pagemap entry, which any process may read of itself). Empty when it cannot be read.
std::vector<bool> residentPages(int pagemap, const CleanFileMapping& mapping) {
    // Each page has one eight-byte entry, indexed by address. With 4096-byte pages, 0x10000 to
    // 0x13000 is 3 pages: 24 bytes read at offset 16 * 8 = 128.
    const std::uintptr_t page = pageSize();
    const std::size_t pages = (mapping.end - mapping.start) / page;
    std::vector<std::uint64_t> entries(pages);
    const auto bytes = static_cast<ssize_t>(pages * sizeof(std::uint64_t));
    const auto offset = static_cast<off_t>(mapping.start / page * sizeof(std::uint64_t));
    // A short read counts as a failure, so the flags cover either the whole mapping or nothing.
    if (::pread(pagemap, entries.data(), static_cast<std::size_t>(bytes), offset) != bytes) {
        return {};
    }
    std::vector<bool> resident(pages);
    for (std::size_t i = 0; i < pages; ++i) {
        resident[i] = (entries[i] >> 63) != 0;
    }
    return resident;
}

} // namespace

std::vector<CleanFileMapping> cleanFileMappings(std::string_view smaps) {
    std::vector<CleanFileMapping> mappings;
    Range range;
    bool open = false;
    // Judges the range read so far. A single copied or locked page rules out the whole range, as
    // smaps does not say which page it is.
    const auto close = [&] {
        if (open && range.candidate && range.anonymousKB == 0 && range.lockedKB == 0 &&
            !range.special && range.mapping.residentKB > 0) {
            mappings.push_back(range.mapping);
        }
        open = false;
    };
    while (!smaps.empty()) {
        const auto lineEnd = std::min(smaps.find('\n'), smaps.size());
        const std::string_view line = smaps.substr(0, lineEnd);
        // The last line may lack a newline; the minimum keeps the removal inside the text.
        smaps.remove_prefix(std::min(lineEnd + 1, smaps.size()));
        if (line.empty()) {
            continue;
        }
        if (isHex(line.front())) {
            close();
            // Starts from zero so that no attribute of the previous range carries over.
            range = Range{};
            open = parseHeader(line, range);
            continue;
        }
        if (!open) {
            continue;
        }
        std::size_t kb = 0;
        if (attributeKB(line, "Rss", kb)) {
            range.mapping.residentKB = kb;
        } else if (attributeKB(line, "Anonymous", kb)) {
            range.anonymousKB = kb;
        } else if (attributeKB(line, "Locked", kb)) {
            range.lockedKB = kb;
        } else if (line.starts_with("VmFlags:")) {
            const std::string_view flags = line.substr(8);
            range.special = hasFlag(flags, "lo") || hasFlag(flags, "io") || hasFlag(flags, "pf");
        }
    }
    // No header follows the last range, so it is closed here.
    close();
    return mappings;
}

std::vector<CleanFileMapping> cleanFileMappingsOfThisProcess() {
    std::string text;
    if (!readSmallFileInto("/proc/self/smaps", kSmapsLimit, text)) {
        return {};
    }
    return cleanFileMappings(text);
}

ResidentFilePages ResidentFilePages::ofThisProcess() {
    ResidentFilePages pages;
    const UniqueFd pagemap(openRegularFileAt(AT_FDCWD, "/proc/self/pagemap"));
    if (!pagemap) {
        return pages;
    }
    for (const CleanFileMapping& mapping : cleanFileMappingsOfThisProcess()) {
        std::vector<bool> resident = residentPages(pagemap.get(), mapping);
        if (!resident.empty()) {
            // Both vectors grow together, so one index names a mapping and its flags. A mapping
            // that could not be read is left out of both.
            pages.mappings_.push_back(mapping);
            pages.resident_.push_back(std::move(resident));
        }
    }
    return pages;
}

// The search needs mappings in ascending order, which smaps provides. With ranges 0x1000-0x3000
// and 0x8000-0x9000, address 0x2000 selects the first range and, with 4096-byte pages, flag 1;
// 0x5000 also selects the first but lies past its end, so the answer is false.
bool ResidentFilePages::wasResident(std::uintptr_t address) const {
    const auto after =
        std::upper_bound(mappings_.begin(), mappings_.end(), address,
                         [](std::uintptr_t a, const CleanFileMapping& m) { return a < m.start; });
    if (after == mappings_.begin()) {
        return false;
    }
    const auto index = static_cast<std::size_t>(after - mappings_.begin()) - 1;
    const CleanFileMapping& mapping = mappings_[index];
    return address < mapping.end && resident_[index][(address - mapping.start) / pageSize()];
}

std::size_t releaseFilePagesPagedInSince(const ResidentFilePages& before) {
    const UniqueFd pagemap(openRegularFileAt(AT_FDCWD, "/proc/self/pagemap"));
    if (!pagemap) {
        return 0;
    }
    const std::uintptr_t page = pageSize();
    std::size_t released = 0;
    // Counts pages only when the kernel accepted the call.
    const auto release = [&](std::uintptr_t from, std::uintptr_t to) {
        if (to > from && ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED) == 0) {
            released += (to - from) / page;
        }
    };
    for (const CleanFileMapping& now : cleanFileMappingsOfThisProcess()) {
        const std::vector<bool> resident = residentPages(pagemap.get(), now);
        // Runs of pages paged in since, one call each.
        std::uintptr_t runStart = 0;
        // Zero in `runStart` means no open run. If only pages 1 and 2 of four are new, the run
        // opens at page 1 and is released at page 3, whose address is its exclusive end.
        for (std::size_t i = 0; i < resident.size(); ++i) {
            const std::uintptr_t address = now.start + i * page;
            const bool newlyResident = resident[i] && !before.wasResident(address);
            if (newlyResident && runStart == 0) {
                runStart = address;
            } else if (!newlyResident && runStart != 0) {
                release(runStart, address);
                runStart = 0;
            }
        }
        // A run that reaches the last page has no later page to end it.
        if (runStart != 0) {
            release(runStart, now.start + resident.size() * page);
        }
    }
    return released * page / 1024;
}

} // namespace voltaro
