/*
 * Keeps descriptors of often-read files in a map under their paths; a read tries the held
 * descriptor first and opens the path afresh when that gives nothing. A refresh drops the replaced
 * and unwanted ones and notes replaced paths in a set, which stops them from being held again. One
 * mutex covers map, set and watches, so the callback given to refresh runs under it and must not
 * call back into the same object.
 */
#include "platform/held_files.h"

#include "platform/file_read.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

namespace voltaro {
namespace {

constexpr std::size_t kMostBytes = 4096;

std::string trimmedText(const char* buffer, ssize_t n) {
    std::string text(buffer, static_cast<std::size_t>(n));
    trimTrailingBlanks(text);
    return text;
}

} // namespace

HeldFiles::HeldFiles(std::size_t capacity) : capacity_(capacity) {}

HeldFiles::~HeldFiles() {
    for (auto& [path, held] : held_) {
        ::close(held.fd);
    }
}

// The caller holds the mutex and removes the map entry itself. The watch ends before the
// descriptor it was made from is closed.
void HeldFiles::releaseLocked(Held& held) {
    if (held.replaceable) {
        unlinks_.unwatch(held.watch);
    }
    ::close(held.fd);
}

std::optional<std::string> HeldFiles::readAttribute(const std::string& path) {
    std::lock_guard lock(mutex_);
    char buffer[kMostBytes];
    if (const auto it = held_.find(path); it != held_.end()) {
        const Held& held = it->second;
        // One that cannot be watched is checked here; the others at each refresh.
        const bool current =
            !held.replaceable || held.watch >= 0 || !unlinks_.replaced(held.watch, held.fd);
        // A replaced file gets -1 without being read, and so leaves by the same path as a failed
        // read.
        const ssize_t n = current ? readFromStart(held.fd, buffer, sizeof buffer) : -1;
        if (n >= 0) {
            return trimmedText(buffer, n);
        }
        // The device is gone, or its driver failed this once: the name is tried afresh.
        releaseLocked(it->second);
        // Erased before the new open, so the capacity check below sees the freed place: with 256
        // of 256 held, 255 remain and this path can be held again.
        held_.erase(it);
    }
    const int fd = openRegularFileAt(AT_FDCWD, path.c_str());
    if (fd < 0) {
        return std::nullopt;
    }
    const ssize_t n = readFromStart(fd, buffer, sizeof buffer);
    // The text is returned even when the descriptor cannot be kept; capacity limits what is held,
    // not what can be read.
    if (n < 0 || held_.size() >= capacity_ || replaced_.contains(path)) {
        ::close(fd);
        return n < 0 ? std::nullopt : std::optional(trimmedText(buffer, n));
    }
    Held held{fd, !UnlinkWatch::namesStay(fd), -1};
    if (held.replaceable) {
        held.watch = unlinks_.watch(fd);
        // A replacement between the open and the watch would go unreported.
        if (held.watch >= 0 && !UnlinkWatch::linked(fd)) {
            releaseLocked(held);
            return trimmedText(buffer, n);
        }
    }
    held_.emplace(path, held);
    return trimmedText(buffer, n);
}

void HeldFiles::refresh(const std::function<bool(const std::string& path)>& gone) {
    std::lock_guard lock(mutex_);
    if (std::any_of(held_.begin(), held_.end(),
                    [](const auto& entry) { return entry.second.replaceable; })) {
        unlinks_.collect();
    }
    for (auto it = held_.begin(); it != held_.end();) {
        const Held& held = it->second;
        const bool replaced =
            held.replaceable && held.watch >= 0 && unlinks_.replaced(held.watch, held.fd);
        // The set is bounded as well. Once it is full, a replaced file is still let go, but its
        // path may be held again at the next read.
        if (replaced && replaced_.size() < capacity_) {
            replaced_.insert(it->first);
        }
        if (replaced || (gone && gone(it->first))) {
            releaseLocked(it->second);
            it = held_.erase(it);
        } else {
            ++it;
        }
    }
    if (gone) {
        // Forgetting these paths keeps the set from filling up with vanished devices, and lets a
        // file that returns under such a name be held again.
        std::erase_if(replaced_, [&](const std::string& path) { return gone(path); });
    }
    unlinks_.forget();
}

std::size_t HeldFiles::heldCount() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

} // namespace voltaro
