// The least a process monitor can do: read every /proc/PID/stat once a second, and nothing else.
// The end-to-end test runs it beside the application and compares their processor use.
// Prints one line after its first pass (so a caller knows it runs), then stays silent until killed.

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Reads every process's stat file once; returns how many it read.
int readEveryStat() {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return 0;
    }
    int read = 0;
    char path[sizeof(dirent::d_name) + 8];
    char buffer[1024];
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') {
            continue;
        }
        std::snprintf(path, sizeof path, "%s/stat", entry->d_name);
        const int fd = ::openat(::dirfd(proc), path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        if (::read(fd, buffer, sizeof buffer) > 0) {
            ++read;
        }
        ::close(fd);
    }
    ::closedir(proc);
    return read;
}

} // namespace

int main() {
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    std::printf("read %d stat files\n", readEveryStat());
    std::fflush(stdout);
    for (;;) {
        ++next.tv_sec;
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        readEveryStat();
    }
}
