/*
 * Turns kernel wakeups into an event when the profile's text has changed. start() opens the
 * attribute and an inotify watch on its folder, records the present profile in last_ and hands
 * loop() to the watch thread. There a wakeup only prompts a fresh read by path, and onEvent is
 * called when the text differs from last_. Once the thread runs, loop() alone uses the descriptors
 * and last_, until the destructor stops it.
 */
#include "platform/platform_profile_watch.h"

#include "platform/unique_fd.h"

#include <array>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace voltaro {
namespace {

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads the attribute through `fd` from its start: sysfs re-arms POLLPRI only after a read.
void rearm(int fd) {
    std::array<char, 64> buffer{};
    if (::lseek(fd, 0, SEEK_SET) == 0) {
        [[maybe_unused]] const auto n = ::read(fd, buffer.data(), buffer.size());
    }
}

// Whether the inotify events in `buffer` name `name`.
bool namesFile(const char* buffer, ssize_t length, const std::string& name) {
    bool found = false;
    for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
        // Copied out because a char buffer promises no alignment for inotify_event.
        inotify_event event{};
        std::memcpy(&event, buffer + offset, sizeof event);
        const char* eventName = buffer + offset + sizeof(inotify_event);
        // The kernel pads the name with nulls up to len; strnlen drops them before the comparison.
        if (event.len > 0 && name == std::string(eventName, ::strnlen(eventName, event.len))) {
            found = true;
        }
        // len counts the padding: a 16-byte header with len 32 puts the next event 48 bytes on.
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
    }
    return found;
}

} // namespace

PlatformProfileWatch::PlatformProfileWatch(std::string sysRoot) : profile_(std::move(sysRoot)) {}

PlatformProfileWatch::~PlatformProfileWatch() {
    thread_.stop();
}

void PlatformProfileWatch::start(SystemEventHandlers handlers) {
    // Everything a change is measured against is in place before start() returns.
    const std::string& path = profile_.path();
    attribute_ = profile_.openForReading();
    notify_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (notify_ && ::inotify_add_watch(notify_.get(), folderOf(path).c_str(),
                                       IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0) {
        notify_.reset();
    }
    if (!attribute_ && handlers.onUnavailable) {
        handlers.onUnavailable("Low Power Mode changes are not watched: " + path +
                               " cannot be opened.");
    }
    // Either descriptor alone is enough to go on: a file absent now can still show up through the
    // folder watch, since current() opens the path anew.
    if (!attribute_ && !notify_) {
        return;
    }
    last_ = profile_.current();
    if (attribute_) {
        rearm(attribute_.get());
    }
    // handlers is captured by copy because start()'s parameter is gone while the thread still
    // runs.
    if (!thread_.run([this, handlers](int stopFd) { loop(stopFd, handlers); }) &&
        handlers.onUnavailable) {
        handlers.onUnavailable("Low Power Mode changes are not watched: no thread.");
    }
}

void PlatformProfileWatch::loop(int stopFd, const SystemEventHandlers& handlers) {
    const std::string name = nameOf(profile_.path());
    std::array<char, 4096> events{};
    for (;;) {
        std::vector<pollfd> fds;
        if (attribute_) {
            fds.push_back(pollfd{attribute_.get(), POLLPRI | POLLERR, 0});
        }
        if (notify_) {
            fds.push_back(pollfd{notify_.get(), POLLIN, 0});
        }
        if (!WatchThread::wait(fds, stopFd)) {
            return;
        }
        bool look = false;
        for (const auto& fd : fds) {
            if (fd.revents == 0) {
                continue;
            }
            if (fd.fd == attribute_.get()) {
                // Rearmed before the profile is read below, so a change landing after that read
                // wakes the next wait.
                rearm(attribute_.get());
                look = true;
            } else {
                const ssize_t length = ::read(notify_.get(), events.data(), events.size());
                look = look || (length > 0 && namesFile(events.data(), length, name));
            }
        }
        if (!look) {
            continue;
        }
        // Several wakeups can come from one rewrite; once last_ holds "low-power", a second read
        // of "low-power" reports nothing.
        auto now = profile_.current();
        // An empty read is a file being rewritten, not a profile: its writer's close follows.
        if (now && now != last_) {
            last_ = std::move(now);
            if (handlers.onEvent) {
                handlers.onEvent(SystemEvent::lowPowerModeDidChange);
            }
        }
    }
}

} // namespace voltaro
