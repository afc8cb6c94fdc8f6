#include "collectors/shell_runner.h"

#include "core/error_text.h"
#include "core/number_format.h"
#include "platform/process_table.h"
#include "platform/unique_fd.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <spawn.h>
// This glibc declares the pidfd calls without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace voltaro {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr double kDefaultShellTimeoutSeconds = 4.0;
constexpr double kShellTimeoutFloorSeconds = 0.25;
constexpr double kDefaultPowermetricsTimeoutSeconds = 15.0;
constexpr double kPowermetricsTimeoutFloorSeconds = 1.0;
// Longest wait we turn into a deadline; larger time-outs behave the same and cannot overflow.
constexpr double kLongestWaitSeconds = 365.0 * 24 * 3600;

// The whole value is one floating-point number in strtod's syntax, without white space.
std::optional<double> parseSeconds(const std::optional<std::string>& value) {
    if (!value || value->empty()) {
        return std::nullopt;
    }
    const std::string& s = *value;
    if (std::isspace(static_cast<unsigned char>(s.front())) != 0) {
        return std::nullopt;
    }
    // strtod honours the C locale's decimal point; the time-out text always uses '.'.
    locale_t cLocale = ::newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    if (cLocale == static_cast<locale_t>(nullptr)) {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    double parsed = ::strtod_l(s.c_str(), &end, cLocale);
    ::freelocale(cLocale);
    if (end != s.c_str() + s.size()) {
        return std::nullopt;
    }
    // An infinite time-out (or one beyond the double range) would wait for ever: treat it as
    // not set. NaN and -inf are numbers whose floor applies, like any value below the floor.
    if (parsed == std::numeric_limits<double>::infinity()) {
        return std::nullopt;
    }
    return parsed;
}

// At least `floor`; NaN yields the floor.
double atLeast(double value, double floor) {
    return value > floor ? value : floor;
}

std::string lastPathComponent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

SteadyClock::time_point deadlineAfter(SteadyClock::time_point start, double seconds) {
    double bounded = seconds < kLongestWaitSeconds ? seconds : kLongestWaitSeconds;
    if (!(bounded > 0)) {
        bounded = 0;
    }
    return start + std::chrono::duration_cast<SteadyClock::duration>(
                       std::chrono::duration<double>(bounded));
}

int pollTimeoutMs(SteadyClock::time_point deadline) {
    auto now = SteadyClock::now();
    if (now >= deadline) {
        return 0;
    }
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::min<decltype(ms)>(ms, 60'000));
}

// One running child: its pidfd and the read ends of its two pipes.
class ChildRun {
public:
    ChildRun(UniqueFd pidfd, UniqueFd out, UniqueFd err)
        : pidfd_(std::move(pidfd)), out_(std::move(out)), err_(std::move(err)) {}

    ~ChildRun() {
        if (!reaped_) {
            // Still alive after SIGKILL and its grace period (stuck in the kernel): hand it to a
            // thread that reaps it whenever it finally ends, so it never stays a zombie.
            int fd = pidfd_.release();
            std::thread([fd] {
                siginfo_t info{};
                while (::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED) < 0 &&
                       errno == EINTR) {
                }
                ::close(fd);
            }).detach();
        }
    }

    // Reads both pipes and watches the child until it ends or the deadline passes.
    // Returns true when the child has ended (and has been reaped).
    bool waitForExit(SteadyClock::time_point deadline) {
        while (!reaped_) {
            if (!pollOnce(deadline, true)) {
                break;
            }
        }
        return reaped_;
    }

    // After the child ended: reads the pipes to end of file, but no longer than the deadline, since
    // a descendant may hold a write end open indefinitely.
    void drain(SteadyClock::time_point deadline) {
        while (out_ || err_) {
            if (!pollOnce(deadline, false)) {
                break;
            }
        }
        out_.reset();
        err_.reset();
    }

    void signal(int sig) const {
        if (!reaped_) {
            ::pidfd_send_signal(pidfd_.get(), sig, nullptr, 0);
        }
    }

    void closePipes() {
        out_.reset();
        err_.reset();
    }

    int status() const { return status_; }
    const std::string& outBytes() const { return outBytes_; }
    const std::string& errBytes() const { return errBytes_; }

private:
    // One poll round. Returns false once the deadline has passed, whether or not data came.
    bool pollOnce(SteadyClock::time_point deadline, bool watchChild) {
        pollfd fds[3];
        int count = 0;
        int outIndex = -1;
        int errIndex = -1;
        int pidIndex = -1;
        if (out_) {
            outIndex = count;
            fds[count++] = pollfd{out_.get(), POLLIN, 0};
        }
        if (err_) {
            errIndex = count;
            fds[count++] = pollfd{err_.get(), POLLIN, 0};
        }
        if (watchChild && !reaped_) {
            pidIndex = count;
            fds[count++] = pollfd{pidfd_.get(), POLLIN, 0};
        }
        if (count == 0) {
            return false;
        }
        int timeout = pollTimeoutMs(deadline);
        int ready = ::poll(fds, static_cast<nfds_t>(count), timeout);
        if (ready < 0) {
            return errno == EINTR || SteadyClock::now() < deadline;
        }
        if (ready == 0) {
            return SteadyClock::now() < deadline;
        }
        if (outIndex >= 0 && fds[outIndex].revents != 0) {
            readSome(out_, outBytes_);
        }
        if (errIndex >= 0 && fds[errIndex].revents != 0) {
            readSome(err_, errBytes_);
        }
        if (pidIndex >= 0 && fds[pidIndex].revents != 0) {
            reap();
        }
        // A child that keeps both pipes busy must not hold the call past its deadline.
        return SteadyClock::now() < deadline;
    }

    static void readSome(UniqueFd& fd, std::string& into) {
        char buffer[65536];
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            fd.reset();
        }
    }

    void reap() {
        siginfo_t info{};
        int rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
        if (rc == 0 && info.si_pid != 0) {
            reaped_ = true;
            status_ = info.si_status;
        } else if (rc < 0 && errno == ECHILD) {
            // Someone else collected it; its status is lost.
            reaped_ = true;
            status_ = -1;
        }
    }

    UniqueFd pidfd_;
    UniqueFd out_;
    UniqueFd err_;
    bool reaped_ = false;
    int status_ = 0;
    std::string outBytes_;
    std::string errBytes_;
};

struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

} // namespace

ShellRunnerError::ShellRunnerError(Kind kind, const std::string& description)
    : std::runtime_error(description), kind_(kind) {}

ShellRunnerError ShellRunnerError::failedToLaunch(std::string reason) {
    ShellRunnerError error(Kind::failedToLaunch, "Failed to launch command: " + reason);
    error.launchFailure_ = std::move(reason);
    return error;
}

ShellRunnerError ShellRunnerError::nonZeroExit(ShellResult result) {
    ShellRunnerError error(Kind::nonZeroExit, fmt::format("Command exited with status {}: {}",
                                                          result.status, result.stderr));
    error.result_ = std::move(result);
    return error;
}

ShellRunnerError ShellRunnerError::timedOut(std::string command, double timeoutSeconds) {
    ShellRunnerError error(Kind::timedOut, "Command timed out after " +
                                               numfmt::defaultTextForm(timeoutSeconds) +
                                               "s: " + command);
    error.command_ = std::move(command);
    error.timeoutSeconds_ = timeoutSeconds;
    return error;
}

DefaultShellRunner::DefaultShellRunner() : environment_(&ProcessEnvironment::shared()) {}

DefaultShellRunner::DefaultShellRunner(const Environment& environment)
    : environment_(&environment) {}

double DefaultShellRunner::resolveTimeoutSeconds(const std::string& executable,
                                                 const std::vector<std::string>& arguments) const {
    const std::string leaf = lastPathComponent(executable);
    auto hasPowermetricsArgument = [&] {
        return std::find(arguments.begin(), arguments.end(), "/usr/bin/powermetrics") !=
               arguments.end();
    };
    bool powermetrics = leaf == "powermetrics" || (leaf == "nice" && hasPowermetricsArgument()) ||
                        (leaf == "sudo" && hasPowermetricsArgument());
    if (powermetrics) {
        auto parsed = parseSeconds(environment_->value("VTR_PM_TIMEOUT_SEC"));
        return parsed ? atLeast(*parsed, kPowermetricsTimeoutFloorSeconds)
                      : kDefaultPowermetricsTimeoutSeconds;
    }
    auto parsed = parseSeconds(environment_->value("VTR_SHELL_TIMEOUT_SEC"));
    return atLeast(parsed.value_or(kDefaultShellTimeoutSeconds), kShellTimeoutFloorSeconds);
}

ShellResult DefaultShellRunner::run(const std::string& executable,
                                    const std::vector<std::string>& arguments) const {
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        throw ShellRunnerError::failedToLaunch(errorText(errno));
    }
    UniqueFd outRead(outPipe[0]);
    UniqueFd outWrite(outPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        throw ShellRunnerError::failedToLaunch(errorText(errno));
    }
    UniqueFd errRead(errPipe[0]);
    UniqueFd errWrite(errPipe[1]);

    SpawnSetup setup;
    ::posix_spawn_file_actions_adddup2(&setup.actions, outWrite.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&setup.actions, errWrite.get(), STDERR_FILENO);
    // Whatever other threads opened without O_CLOEXEC stays with us.
    ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    // The child starts with no blocked signals and the default SIGPIPE, whatever this thread uses.
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigmask(&setup.attributes, &empty);
    ::posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    ::posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    int spawnError = ::posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes,
                                   argv.data(), environ);
    if (spawnError != 0) {
        throw ShellRunnerError::failedToLaunch(errorText(spawnError));
    }
    // Nothing reaps the child before we do, so this pidfd names it for as long as we hold it.
    UniqueFd pidfd(::pidfd_open(pid, 0));
    if (!pidfd) {
        int error = errno;
        if (error != ESRCH) {
            // Out of descriptors: the child is ours and not yet reaped, so its pid is still its
            // own. Stop it rather than leave it running unwatched.
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        // ESRCH means something else reaped it already (SIGCHLD ignored). Give the descriptors
        // back before building the error: we may be at the descriptor limit.
        outRead.reset();
        outWrite.reset();
        errRead.reset();
        errWrite.reset();
        throw ShellRunnerError::failedToLaunch("cannot watch the child process: " +
                                               errorText(error));
    }
    // Only the child writes now; end of file comes when it (and its descendants) close them.
    outWrite.reset();
    errWrite.reset();

    const double timeoutSeconds = resolveTimeoutSeconds(executable, arguments);
    ChildRun child(std::move(pidfd), std::move(outRead), std::move(errRead));
    const auto start = SteadyClock::now();
    if (child.waitForExit(deadlineAfter(start, timeoutSeconds))) {
        child.drain(deadlineAfter(SteadyClock::now(), killGraceSeconds_));
        return ShellResult{child.status(), utf8WithReplacement(child.outBytes()),
                           utf8WithReplacement(child.errBytes())};
    }

    child.signal(SIGTERM);
    if (!child.waitForExit(deadlineAfter(SteadyClock::now(), terminateGraceSeconds_))) {
        child.signal(SIGKILL);
        child.waitForExit(deadlineAfter(SteadyClock::now(), killGraceSeconds_));
    }
    child.closePipes();

    std::string command = executable;
    for (const auto& argument : arguments) {
        command += ' ';
        command += argument;
    }
    throw ShellRunnerError::timedOut(std::move(command), timeoutSeconds);
}

} // namespace voltaro
