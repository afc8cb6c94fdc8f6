#include "platform/process_identity.h"

#include "core/text.h"
#include "platform/file_read.h"

#include <fmt/format.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace voltaro::process_identity {

namespace {

thread_local std::string queueLabel;

std::optional<std::string> readFirstLine(const std::string& path) {
    // Through a close-on-exec descriptor: a command started meanwhile must not inherit it.
    auto text = readSmallFile(path, 4096);
    if (!text) {
        return std::nullopt;
    }
    return text->substr(0, text->find('\n'));
}

} // namespace

std::string processName(const std::string& procRoot) {
    if (auto comm = readFirstLine(procRoot + "/self/comm")) {
        if (!text::isBlank(*comm)) {
            return *comm;
        }
    }
    char buffer[4096];
    const std::string exe = procRoot + "/self/exe";
    const ssize_t n = ::readlink(exe.c_str(), buffer, sizeof buffer);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buffer) {
        std::string path(buffer, static_cast<std::size_t>(n));
        const auto slash = path.find_last_of('/');
        std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
        if (!leaf.empty()) {
            return leaf;
        }
    }
    return "unknown";
}

std::int32_t processID() {
    return static_cast<std::int32_t>(::getpid());
}

std::optional<std::uint64_t> threadID() {
    const long tid = ::syscall(SYS_gettid);
    if (tid <= 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(tid);
}

bool isMainThread() {
    const auto tid = threadID();
    return tid && *tid == static_cast<std::uint64_t>(::getpid());
}

std::string threadLabel() {
    if (isMainThread()) {
        return "main";
    }
    return fmt::format("thread-{}", threadID().value_or(0));
}

const std::string& currentQueueLabel() {
    return queueLabel;
}

void setCurrentQueueLabel(std::string label) {
    queueLabel = std::move(label);
}

} // namespace voltaro::process_identity
