/*
 * Runs a loop on its own thread and ends it through an eventfd: stop writes to it, wait polls it
 * beside the caller's descriptors and returns false, and the loop then returns so that join can
 * finish.
 */
#include "platform/watch_thread.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>

namespace voltaro {

// Call only while no thread is held: assigning to a joinable std::thread terminates the program.
bool WatchThread::run(std::function<void(int stopFd)> loop) {
    stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_) {
        return false;
    }
    thread_ = std::thread([loop = std::move(loop), fd = stop_.get()] { loop(fd); });
    return true;
}

void WatchThread::stop() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(stop_.get(), &one, sizeof one);
        thread_.join();
    }
    // Closed after the join, since the loop may poll the descriptor until it returns.
    stop_.reset();
}

// The eventfd is not read here, so once it is signalled later calls return false as well.
bool WatchThread::wait(std::vector<pollfd>& fds, int stopFd, int timeoutMs) {
    fds.push_back(pollfd{stopFd, POLLIN, 0});
    int ready = 0;
    do {
        // An interrupted poll starts over with the full timeout.
        ready = ::poll(fds.data(), fds.size(), timeoutMs);
    } while (ready < 0 && errno == EINTR);
    const bool stopped = fds.back().revents != 0;
    fds.pop_back();
    return ready >= 0 && !stopped;
}

} // namespace voltaro
