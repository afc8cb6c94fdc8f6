#include "ui/shell/shutdown_deadline.h"

#include "runtime/runtime_log.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <thread>
#include <unistd.h>

namespace voltaro {
namespace {

// The write end of the pipe the deadline's thread waits on; -1 until armed.
std::atomic<int> deadlineWriteEnd{-1};
std::atomic<bool> begun{false};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "begin() runs in signal handlers");

[[noreturn]] void endNow(std::chrono::milliseconds grace) {
    // Should the log itself be held (a full disk, a hung file system), the alarm's default
    // action ends the process.
    ::alarm(2);
    RuntimeLog::warn("AppMain",
                     fmt::format("Shutdown did not finish within {:.0f} s; ending the program now.",
                                 std::chrono::duration<double>(grace).count()));
    ::_exit(0);
}

} // namespace

void ShutdownDeadline::arm(std::chrono::milliseconds grace) {
    if (deadlineWriteEnd.load() >= 0) {
        return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    // Detached and never joined: it must outlive everything that could hold the shutdown, the
    // static objects' destructors included. At an orderly end the process ends while it waits.
    std::thread([readEnd = fds[0], grace] {
        char byte = 0;
        ssize_t n = 0;
        do {
            n = ::read(readEnd, &byte, 1);
        } while (n < 0 && errno == EINTR);
        if (n != 1) {
            return;
        }
        std::this_thread::sleep_for(grace);
        endNow(grace);
    }).detach();
    deadlineWriteEnd.store(fds[1]);
}

void ShutdownDeadline::begin() noexcept {
    const int fd = deadlineWriteEnd.load();
    if (fd < 0 || begun.exchange(true)) {
        return;
    }
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
}

} // namespace voltaro
