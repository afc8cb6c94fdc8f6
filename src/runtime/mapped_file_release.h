#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace voltaro {

// A window pages in code and fonts the tray never runs or draws (the charts' library, the
// widgets it alone uses, a bold face), and they stay resident once it is closed: nothing unmaps
// them until the kernel runs short of memory. They are the files' own pages, still in the page
// cache, so the program can let go of them at once and fault them back in from there, without
// a disk read, the next time it needs them.

// A mapping whose resident pages are all the file's own: private, not writable, and with no page
// copied on write (a library's relocated data is such a copy, and letting go of it would undo
// the relocation).
struct CleanFileMapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::size_t residentKB = 0;

    bool operator==(const CleanFileMapping&) const = default;
};

// The clean file mappings in the text of a smaps file, in its order.
std::vector<CleanFileMapping> cleanFileMappings(std::string_view smaps);

// The same for this process; empty where /proc/self/smaps cannot be read.
std::vector<CleanFileMapping> cleanFileMappingsOfThisProcess();

// Which pages of this process's clean file mappings are resident at one moment.
class ResidentFilePages {
public:
    ResidentFilePages() = default;
    static ResidentFilePages ofThisProcess();

    const std::vector<CleanFileMapping>& mappings() const { return mappings_; }
    // Whether the page at `address` was resident in a clean mapping.
    bool wasResident(std::uintptr_t address) const;

private:
    std::vector<CleanFileMapping> mappings_;
    // Per mapping, in its order, a flag per page.
    std::vector<std::vector<bool>> resident_;
};

// Lets go of the pages of this process's clean file mappings that are resident now and were not
// in `before` (taken before a window opened); the kilobytes let go. What the program kept
// resident before stays, so the idle program does not fault its own pages in again. To be called
// on the thread that maps and unmaps fonts (the interface's), so that no range read here is
// replaced before it is let go.
std::size_t releaseFilePagesPagedInSince(const ResidentFilePages& before);

} // namespace voltaro
