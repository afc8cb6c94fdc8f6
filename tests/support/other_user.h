#pragma once

#include <functional>
#include <grp.h>
#include <optional>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace voltaro::testing {

// Runs `body` in a forked child that has dropped to `uid` (and the same gid) and returns the
// child's exit code; nullopt when this process cannot change user (not root). The child leaves
// with _exit, so no test state is torn down twice.
inline std::optional<int> runAsOtherUser(uid_t uid, const std::function<int()>& body) {
    if (::geteuid() != 0) {
        return std::nullopt;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        return std::nullopt;
    }
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
            ::_exit(126);
        }
        ::_exit(body());
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}

inline constexpr uid_t kNobody = 65534;
inline constexpr uid_t kAnotherUser = 12345;

} // namespace voltaro::testing
