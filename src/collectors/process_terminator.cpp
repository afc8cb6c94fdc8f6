/*
 * Ends a process by asking with SIGTERM and, when that is not seen to work in time, forcing with
 * SIGKILL. Both public entry points lead into one routine and differ only in the vetting they
 * pass. The order there matters: the pidfd is opened first, then the pid is vetted, then the held
 * process is probed, and only then is it signalled. The signals and waits go through that pidfd
 * and not through the pid. A process found to be gone on the way counts as success, with a message
 * saying when it was noticed.
 */
#include "collectors/process_terminator.h"

#include "core/error_text.h"
#include "platform/file_read.h"
#include "platform/process_table.h"
#include "platform/unique_fd.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <poll.h>
#include <unistd.h>

// This glibc declares the pidfd calls without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

namespace voltaro {

namespace {

// 0 on success, else the error number.
int sendSignal(const UniqueFd& pidfd, int sig) {
    // A null siginfo lets the kernel fill in the sender as kill() would. errno is read only on
    // failure, since a successful call leaves it unspecified.
    return ::pidfd_send_signal(pidfd.get(), sig, nullptr, 0) == 0 ? 0 : errno;
}

// The process has ended. A pidfd turns readable at exit, before the parent reaps it, so a zombie
// counts as ended even though signal 0 still reaches it.
bool hasExited(const UniqueFd& pidfd, int timeoutMs) {
    pollfd fd{pidfd.get(), POLLIN, 0};
    int ready;
    do {
        // An interrupted poll says nothing about the process, so it is asked again.
        ready = ::poll(&fd, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    // A timeout or a poll error gives false, which means "not known to have exited", not "alive".
    return ready > 0 && (fd.revents & POLLIN) != 0;
}

// True when the process is known to be gone before the deadline; checks at least every 20 ms.
bool waitForExit(const UniqueFd& pidfd, double timeoutSeconds) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(timeoutSeconds));
    for (;;) {
        auto now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        if (hasExited(pidfd, 0)) {
            return true;
        }
        // Signal 0 delivers nothing and only tests whether the process can be signalled. ESRCH
        // proves it is gone; another error ends the wait early with false, and the caller goes on
        // as if the time had run out.
        int error = sendSignal(pidfd, 0);
        if (error != 0) {
            return error == ESRCH;
        }
        // Rounded up so that a remainder below one millisecond still sleeps: 0.4 ms polls for 1
        // ms, 350 ms is cut to 20.
        auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        if (hasExited(pidfd, static_cast<int>(remaining < 20 ? remaining : 20))) {
            return true;
        }
    }
}

} // namespace

ProcessTerminating::Vetting sameProcessInstance(std::uint64_t startTime, std::string procRoot) {
    // The root is captured by value, so the vetting may outlive the call that made it.
    return [startTime,
            procRoot = std::move(procRoot)](std::int32_t pid) -> std::optional<std::string> {
        const auto text = readSmallFile(procRoot + "/" + std::to_string(pid) + "/stat", 4096);
        // Only the start time is read; the tick rate and page size do not matter here.
        const auto stat = text ? LinuxProcessTable::parseStat(*text, 100, 4096) : std::nullopt;
        // A missing file and text that does not parse both end here. An unknown start time
        // refuses, because the identity cannot be confirmed.
        if (!stat) {
            return fmt::format("Unable to inspect process {}: its start time cannot be read.", pid);
        }
        // With startTime 5000, a stat that says 5000 is accepted and one that says 7300 is
        // refused.
        if (stat->startTimeTicks != startTime) {
            return fmt::format("Refusing to terminate process {}: the pid now belongs to another "
                               "process (started at {}, not {}).",
                               pid, stat->startTimeTicks, startTime);
        }
        return std::nullopt;
    };
}

DefaultProcessTerminator::DefaultProcessTerminator(std::string procRoot)
    : procRoot_(std::move(procRoot)) {}

ProcessTerminationResult
DefaultProcessTerminator::terminateProcessInstance(std::int32_t pid,
                                                   std::uint64_t startTime) const {
    return terminateVettedProcess(pid, sameProcessInstance(startTime, procRoot_));
}

ProcessTerminationResult DefaultProcessTerminator::terminateProcess(std::int32_t pid) const {
    // This vetting accepts whatever process holds the pid; the checks on the pid itself still
    // apply.
    return terminateVettedProcess(pid, [](std::int32_t) { return std::nullopt; });
}

ProcessTerminationResult
DefaultProcessTerminator::terminateVettedProcess(std::int32_t pid, const Vetting& vet) const {
    // Zero and negative numbers do not name a single process.
    if (pid < 1) {
        return ProcessTerminationResult::failure(fmt::format("Invalid PID {}.", pid));
    }
    if (pid == ::getpid()) {
        return ProcessTerminationResult::failure(
            fmt::format("Refusing to terminate the current process ({}).", pid));
    }

    UniqueFd pidfd(::pidfd_open(pid, 0));
    if (pidfd.get() < 0) {
        // Saved at once, since later calls may overwrite errno.
        int error = errno;
        if (error == ESRCH) {
            return ProcessTerminationResult::success(
                fmt::format("Process {} is already stopped.", pid));
        }
        return ProcessTerminationResult::failure(
            fmt::format("Unable to inspect process {}: {}.", pid, errorText(error)));
    }
    // A refusal returns before even the probing signal 0 is sent.
    if (auto refusal = vet(pid)) {
        return ProcessTerminationResult::failure(std::move(*refusal));
    }
    // Checked after vetting: while the held process lives, its pid names it and nothing else.
    if (hasExited(pidfd, 0)) {
        return ProcessTerminationResult::success(
            fmt::format("Process {} is already stopped.", pid));
    }
    // Finds a missing permission (EPERM) before SIGTERM is tried, so it is reported as a failure
    // to inspect.
    if (int error = sendSignal(pidfd, 0); error != 0) {
        if (error == ESRCH) {
            return ProcessTerminationResult::success(
                fmt::format("Process {} is already stopped.", pid));
        }
        return ProcessTerminationResult::failure(
            fmt::format("Unable to inspect process {}: {}.", pid, errorText(error)));
    }

    if (int error = sendSignal(pidfd, SIGTERM); error != 0) {
        // The process can still end between the probe and the signal, so ESRCH is a success here
        // too.
        if (error == ESRCH) {
            return ProcessTerminationResult::success(
                fmt::format("Process {} exited before termination completed.", pid));
        }
        return ProcessTerminationResult::failure(
            fmt::format("Unable to terminate process {}: {}.", pid, errorText(error)));
    }
    if (waitForExit(pidfd, kWaitSeconds)) {
        return ProcessTerminationResult::success();
    }

    // SIGKILL cannot be caught or blocked, but the process may have ended since the last check,
    // which again shows as ESRCH.
    if (int error = sendSignal(pidfd, SIGKILL); error != 0) {
        if (error == ESRCH) {
            return ProcessTerminationResult::success(
                fmt::format("Process {} exited before SIGKILL completed.", pid));
        }
        return ProcessTerminationResult::failure(
            fmt::format("Unable to force terminate process {}: {}.", pid, errorText(error)));
    }
    if (waitForExit(pidfd, kWaitSeconds)) {
        return ProcessTerminationResult::success(fmt::format("Process {} required SIGKILL.", pid));
    }
    // Reached after both waits, up to about 0.7 s in total, without the exit being seen.
    return ProcessTerminationResult::failure(
        fmt::format("Process {} ignored SIGTERM and SIGKILL.", pid));
}

} // namespace voltaro
