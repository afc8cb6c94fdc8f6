#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/unlink_watch.h"

namespace voltaro {

// Small files read again and again (a power supply's attributes, every cycle), held open from
// read to read. Read again from its start, a sysfs or /proc file answers afresh, so the path
// walk, open and close of each read are spared. A file of another file system (a copy of their
// layout) may be replaced under its name: such a file is watched, and once a `refresh` has seen
// it replaced, it is opened afresh at every read, as a file that changes by replacement. (Held,
// the replaced file would stay with the reader, who would then pay for its removal.)
// Thread-safe.
class HeldFiles {
public:
    explicit HeldFiles(std::size_t capacity = 256);
    ~HeldFiles();
    HeldFiles(const HeldFiles&) = delete;
    HeldFiles& operator=(const HeldFiles&) = delete;

    // The file's text as readAttributeText gives it (at most 4 KiB, trailing blanks removed);
    // absent where it cannot be opened or read.
    std::optional<std::string> readAttribute(const std::string& path);
    // Takes in which held files were replaced or removed since the last refresh and lets go of
    // them, and of those whose path `gone` picks (the files of a device no longer listed).
    void refresh(const std::function<bool(const std::string& path)>& gone = {});
    std::size_t heldCount() const;

private:
    struct Held {
        int fd;
        // Whether the file may be replaced under its name (it is not on sysfs or /proc), and
        // its watch there (-1 where it cannot be watched: then it is checked at every read).
        bool replaceable;
        int watch;
    };
    void releaseLocked(Held& held);

    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::map<std::string, Held, std::less<>> held_;
    // Files seen replaced: read without being held.
    std::set<std::string, std::less<>> replaced_;
    UnlinkWatch unlinks_;
};

} // namespace voltaro
