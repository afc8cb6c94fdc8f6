// Starts processes the way a machine does over a day, quickly: a stream of short programs and
// bursts of many at once. The end-to-end test runs it to age a program before measuring it.
//
//   process_churn stream FOLDER COUNT PER_SECOND VISIBLE_EVERY
//       starts COUNT processes at PER_SECOND; every VISIBLE_EVERY-th uses a little processor
//       time and lives long enough for a once-a-second sampler to see it, the others (copies of
//       this one) end at once.
//   process_churn burst FOLDER COUNT HOLD_MS
//       starts COUNT processes as fast as it can; each uses a little processor time and all of
//       them live until HOLD_MS after the last one has, then end together.
//
// Each busy process runs a program of its own (a hard link FOLDER/job-N to this program) in a
// session of its own, so that a sampler groups each apart, as it would the commands of a build or
// the units a desktop starts. Prints "started N" once every process it started has ended.
//
// A child's own form, reached through the links: job-N CPU_MS HOLD_MS uses CPU_MS of processor
// time and then waits HOLD_MS, or says so on its standard output and waits until its standard
// input ends when HOLD_MS is negative.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace {

// Enough for a sampler that reads the kernel's clock ticks (10 ms) to count it as busy: the
// kernel truncates the user and the system time to whole ticks each on its own, so the user time
// alone must reach one.
constexpr long kBusyMs = 11;
// Longer than a sampling interval of one second, with room for a late cycle.
constexpr long kVisibleMs = 1600;

// The user time as the kernel reports it, split from the system time as /proc/PID/stat splits it.
double userMs() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec) * 1e3 +
           static_cast<double>(usage.ru_utime.tv_usec) / 1e3;
}

double nowMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void sleepMs(double ms) {
    if (!(ms > 0)) {
        return;
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ms / 1e3);
    ts.tv_nsec = static_cast<long>((ms - static_cast<double>(ts.tv_sec) * 1e3) * 1e6);
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int runChild(long busyMs, long holdMs) {
    volatile unsigned long spin = 0;
    while (userMs() < static_cast<double>(busyMs)) {
        for (int i = 0; i < 10000; ++i) {
            spin = spin + 1;
        }
    }
    if (holdMs < 0) {
        char byte = 1;
        while (::write(STDOUT_FILENO, &byte, 1) < 0 && errno == EINTR) {
        }
        while (::read(STDIN_FILENO, &byte, 1) > 0 || errno == EINTR) {
            errno = 0;
        }
    } else {
        sleepMs(static_cast<double>(holdMs));
    }
    return 0;
}

class Spawner {
public:
    Spawner(std::string folder, std::string self)
        : folder_(std::move(folder)), self_(std::move(self)) {}

    // Starts one process that ends at once: a copy of this one.
    bool startAndEnd() {
        // The child only ends: it need not copy this one's memory map.
        const pid_t pid = ::vfork();
        if (pid < 0) {
            std::perror("fork");
            return false;
        }
        if (pid == 0) {
            ::_exit(0);
        }
        ++running_;
        ++started_;
        reap(false);
        return true;
    }

    // Starts one process: job-<serial> with its arguments, its standard input and output
    // `input` and `output` when not negative.
    bool start(long busyMs, long holdMs, int input, int output) {
        const std::string program = folder_ + "/job-" + std::to_string(serial_++);
        if (::link(self_.c_str(), program.c_str()) != 0) {
            std::perror(program.c_str());
            return false;
        }
        const std::string busy = std::to_string(busyMs);
        const std::string hold = std::to_string(holdMs);
        char* const arguments[] = {const_cast<char*>(program.c_str()),
                                   const_cast<char*>(busy.c_str()), const_cast<char*>(hold.c_str()),
                                   nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        if (input >= 0) {
            ::posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
        }
        if (output >= 0) {
            ::posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
        }
        pid_t pid = 0;
        const int error =
            ::posix_spawn(&pid, program.c_str(), &actions, &attributes, arguments, environ);
        ::posix_spawnattr_destroy(&attributes);
        ::posix_spawn_file_actions_destroy(&actions);
        // The process runs its program by now (the spawn returns after the exec): the link has
        // served, and the folder stays small.
        ::unlink(program.c_str());
        if (error != 0) {
            std::fprintf(stderr, "%s: %s\n", program.c_str(), std::strerror(error));
            return false;
        }
        ++running_;
        ++started_;
        reap(false);
        return true;
    }

    // Collects ended processes; with `all`, waits for every one.
    void reap(bool all) {
        while (running_ > 0) {
            int status = 0;
            const pid_t pid = ::waitpid(-1, &status, all ? 0 : WNOHANG);
            if (pid <= 0) {
                if (pid < 0 && errno == EINTR) {
                    continue;
                }
                return;
            }
            --running_;
            failed_ += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
        }
    }

    long started() const { return started_; }
    long failed() const { return failed_; }

private:
    std::string folder_;
    std::string self_;
    long serial_ = static_cast<long>(::getpid()) * 100000;
    long running_ = 0;
    long started_ = 0;
    long failed_ = 0;
};

bool copyFile(const char* from, const std::string& to) {
    const int in = ::open(from, O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    bool copied = in >= 0 && out >= 0;
    char buffer[1 << 16];
    for (ssize_t got = 0; copied && (got = ::read(in, buffer, sizeof buffer)) != 0;) {
        copied = got > 0 && ::write(out, buffer, static_cast<std::size_t>(got)) == got;
    }
    if (in >= 0) {
        ::close(in);
    }
    if (out >= 0 && ::close(out) != 0) {
        copied = false;
    }
    if (!copied) {
        std::perror(to.c_str());
    }
    return copied;
}

int usage() {
    std::fprintf(stderr, "usage: process_churn stream FOLDER COUNT PER_SECOND VISIBLE_EVERY\n"
                         "       process_churn burst FOLDER COUNT HOLD_MS\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "stream" && mode != "burst") {
        if (argc == 3) {
            return runChild(std::atol(argv[1]), std::atol(argv[2]));
        }
        return usage();
    }
    if ((mode == "stream" && argc != 6) || (mode == "burst" && argc != 5)) {
        return usage();
    }
    // Links must stay on one file system: the program is copied into the folder first.
    const std::string folder = argv[2];
    const std::string self = folder + "/process_churn";
    if (!copyFile("/proc/self/exe", self)) {
        return 1;
    }
    Spawner spawner(folder, self);
    const long count = std::atol(argv[3]);
    if (mode == "stream") {
        const double perSecond = std::atof(argv[4]);
        const long visibleEvery = std::atol(argv[5]);
        if (!(perSecond > 0) || visibleEvery < 1) {
            return usage();
        }
        const double begin = nowMs();
        for (long i = 0; i < count; ++i) {
            sleepMs(begin + static_cast<double>(i) * 1e3 / perSecond - nowMs());
            const bool started = i % visibleEvery == 0 ? spawner.start(kBusyMs, kVisibleMs, -1, -1)
                                                       : spawner.startAndEnd();
            if (!started) {
                return 1;
            }
        }
    } else {
        const long holdMs = std::atol(argv[4]);
        // Each process says on `ready` when it has used its processor time, then waits on `hold`
        // until it ends: closing it ends them together.
        int ready[2];
        int hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) {
            std::perror("pipe");
            return 1;
        }
        for (long i = 0; i < count; ++i) {
            if (!spawner.start(kBusyMs, -1, hold[0], ready[1])) {
                return 1;
            }
        }
        ::close(ready[1]);
        long busy = 0;
        const double giveUp = nowMs() + 300e3;
        while (busy < count && nowMs() < giveUp) {
            pollfd wait{ready[0], POLLIN, 0};
            if (::poll(&wait, 1, 1000) > 0) {
                char bytes[256];
                const ssize_t got = ::read(ready[0], bytes, sizeof bytes);
                if (got <= 0 && errno != EINTR) {
                    break;
                }
                busy += got > 0 ? got : 0;
            }
        }
        sleepMs(static_cast<double>(holdMs));
        ::close(hold[1]);
        ::close(hold[0]);
        ::close(ready[0]);
        if (busy < count) {
            std::fprintf(stderr, "only %ld of %ld processes ran\n", busy, count);
            spawner.reap(true);
            return 1;
        }
    }
    ::unlink(self.c_str());
    spawner.reap(true);
    std::printf("started %ld\n", spawner.started());
    std::fflush(stdout);
    return spawner.failed() == 0 ? 0 : 1;
}
