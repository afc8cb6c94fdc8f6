/*
 * Reads a process's stat text under the given proc root and tests one bit of its flags field. The
 * member function does the reading and hands whatever it got to the static parser, which touches
 * no files. A failure in either gives false, so false can also mean that the answer is unknown.
 */
#include "daemon/kernel_thread_probe.h"

#include "platform/process_table.h"
#include "platform/shared_file.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace voltaro {

KernelThreadProbe::KernelThreadProbe(std::string procRoot) : procRoot_(std::move(procRoot)) {}

bool KernelThreadProbe::isKernelThread(std::int32_t pid) const {
    if (pid < 1) {
        return false;
    }
    const std::string path = procRoot_ + "/" + std::to_string(pid) + "/stat";
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        return false;
    }
    std::string text;
    char buffer[1024];
    // The size is checked before each read, so the text may pass 8192 by up to 1023 bytes. An
    // interrupted read is retried; another error keeps what was read so far.
    while (text.size() < 8192) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    return parseKernelThreadFlag(text);
}

bool KernelThreadProbe::parseKernelThreadFlag(const std::string& statText) {
    // The command name may hold spaces and parentheses: the fields resume after the last ')'.
    const auto close = statText.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    std::string_view rest(statText);
    rest.remove_prefix(close + 1);
    // Fields after the name: state, ppid, pgrp, session, tty_nr, tpgid, flags.
    constexpr int kFlagsIndex = 6;
    int index = 0;
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(start);
        const auto end = rest.find_first_of(" \n");
        const std::string_view field = rest.substr(0, end);
        // In "7 (a b) S 2 0 0 0 -1 64 0", S has index 0 and 64 has index 6.
        if (index == kFlagsIndex) {
            unsigned long flags = 0;
            auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), flags);
            // The whole field must be one number that fits: "64x" or an overflowing value gives
            // false.
            if (ec != std::errc() || ptr != field.data() + field.size()) {
                return false;
            }
            return (flags & kKernelThreadFlag) != 0;
        }
        ++index;
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end);
        // A line that ends before the flags gives false instead of counting on into the next line.
        if (!rest.empty() && rest.front() == '\n') {
            break;
        }
    }
    return false;
}

} // namespace voltaro
