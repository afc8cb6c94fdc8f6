#pragma once

#include "platform/unique_fd.h"

#include <functional>
#include <poll.h>
#include <thread>
#include <vector>

namespace voltaro {

// A thread that waits on descriptors until it is stopped. The loop it runs is told a descriptor
// that becomes readable when the thread must end.
class WatchThread {
public:
    WatchThread() = default;
    WatchThread(const WatchThread&) = delete;
    WatchThread& operator=(const WatchThread&) = delete;
    ~WatchThread() { stop(); }

    // Runs `loop(stopFd)` on a new thread. The loop must return soon after stopFd is readable.
    // False when no thread could be made.
    bool run(std::function<void(int stopFd)> loop);
    // Tells the loop to end and waits for it. Safe to call more than once.
    void stop();

    // Waits on `fds` and the stop descriptor (`timeoutMs` -1: no limit). False once the stop
    // descriptor is readable or polling failed; otherwise `fds` carry their revents.
    static bool wait(std::vector<pollfd>& fds, int stopFd, int timeoutMs = -1);

private:
    UniqueFd stop_;
    std::thread thread_;
};

} // namespace voltaro
