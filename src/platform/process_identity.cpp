#include "platform/process_identity.h"

#include "core/text.h"
#include "platform/file_read.h"

#include <fmt/format.h>
#include <string_view>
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
    // The executable's name first: comm holds at most 15 bytes, so "VoltaroDaemonHelper" would
    // read as "VoltaroDaemonHe".
    char buffer[4096];
    const std::string exe = procRoot + "/self/exe";
    const ssize_t n = ::readlink(exe.c_str(), buffer, sizeof buffer);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buffer) {
        std::string_view path(buffer, static_cast<std::size_t>(n));
        // A program whose file was replaced while it runs (an upgrade) reads "<path> (deleted)".
        constexpr std::string_view kDeleted = " (deleted)";
        if (path.ends_with(kDeleted)) {
            path.remove_suffix(kDeleted.size());
        }
        const auto slash = path.find_last_of('/');
        const std::string_view leaf =
            slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (!leaf.empty()) {
            return std::string(leaf);
        }
    }
    if (auto comm = readFirstLine(procRoot + "/self/comm")) {
        if (!text::isBlank(*comm)) {
            return *comm;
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
