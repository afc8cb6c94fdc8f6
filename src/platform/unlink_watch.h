#pragma once

#include <unordered_map>
#include <unordered_set>

namespace voltaro {

// Reports which watched files lost a link (were removed, or replaced by a rename over them), so
// that only those need checking. A file that cannot be watched is reported every time.
class UnlinkWatch {
public:
    UnlinkWatch();
    ~UnlinkWatch();
    UnlinkWatch(const UnlinkWatch&) = delete;
    UnlinkWatch& operator=(const UnlinkWatch&) = delete;

    // The watch on an open file, or -1.
    int watch(int fd);
    void unwatch(int wd);
    // Takes in what happened since the last call; reports stand until `forget`.
    void collect();
    bool reported(int wd) const {
        return wd < 0 || everything_ || (!reported_.empty() && reported_.contains(wd));
    }
    void forget() {
        reported_.clear();
        everything_ = false;
    }

    // Whether the file behind `fd`, watched as `wd`, was reported and has lost its name.
    bool replaced(int wd, int fd) const { return reported(wd) && !linked(fd); }

    // Whether the file behind `fd` still has a name.
    static bool linked(int fd);
    // Whether the file system of `fd` keeps each file under its name for as long as the file's
    // object lives (/proc, sysfs): files there need no watch.
    static bool namesStay(int fd);

private:
    int fd_;
    std::unordered_map<int, unsigned> users_;
    std::unordered_set<int> reported_;
    bool everything_ = false;
};

} // namespace voltaro
