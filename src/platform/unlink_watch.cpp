/*
 * Uses inotify to learn which open files may have lost a name, so that callers need to stat only
 * those. watch registers a file through its descriptor, collect drains the queue into a set of
 * watch ids, and replaced confirms a report with fstat, because IN_ATTRIB also fires for a change
 * of mode or owner.
 */
#include "platform/unlink_watch.h"

#include <cerrno>
#include <cstdio>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace voltaro {

UnlinkWatch::UnlinkWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

UnlinkWatch::~UnlinkWatch() {
    if (fd_ >= 0) {
        ::close(fd_); // takes every watch with it
    }
}

int UnlinkWatch::watch(int fd) {
    if (fd_ < 0) {
        return -1;
    }
    char path[40];
    // The /proc link leads to the open file itself, even when another file has since taken its
    // path.
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const int wd = ::inotify_add_watch(fd_, path, IN_ATTRIB);
    if (wd >= 0) {
        // inotify returns the same id for a file it already watches, so two watch calls need two
        // unwatch calls.
        ++users_[wd]; // hard links share one watch
    }
    return wd;
}

void UnlinkWatch::unwatch(int wd) {
    const auto it = wd >= 0 ? users_.find(wd) : users_.end();
    if (it != users_.end() && --it->second == 0) {
        users_.erase(it);
        ::inotify_rm_watch(fd_, wd); // fails harmlessly once the file is gone
    }
}

void UnlinkWatch::collect() {
    if (fd_ < 0) {
        return;
    }
    // Aligned because the bytes are read in place as inotify_event.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // An empty queue ends here too: the non-blocking read then fails with EAGAIN.
            return;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                // The kernel dropped events and cannot say whose, so each file counts as reported
                // until forget.
                everything_ = true;
            } else {
                reported_.insert(event->wd);
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

bool UnlinkWatch::linked(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && info.st_nlink > 0;
}

bool UnlinkWatch::namesStay(int fd) {
    constexpr long kProcMagic = 0x9fa0;
    constexpr long kSysfsMagic = 0x62656572;
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0) {
        return false;
    }
    const auto type = static_cast<long>(info.f_type);
    return type == kProcMagic || type == kSysfsMagic;
}

} // namespace voltaro
