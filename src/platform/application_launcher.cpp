/*
 * Finds the path of the running program and starts an executable in a session of its own, without
 * waiting for it. launchDetached returns nothing on success and an error text on failure.
 */
#include "platform/application_launcher.h"

#include "core/error_text.h"

#include <filesystem>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace voltaro::ApplicationLauncher {

std::optional<std::string> currentExecutablePath() {
    std::error_code ec;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) {
        return std::nullopt;
    }
    return path.string();
}

std::optional<std::string> launchDetached(const std::string& executable) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return std::string("could not prepare the launch");
    }
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return std::string("could not prepare the launch");
    }
    sigset_t noSignals;
    sigemptyset(&noSignals);
    // Each step runs only while `result` is 0, so the first failure is the one reported, and both
    // objects are destroyed either way. The child keeps only the descriptors up to standard error
    // and starts with no signal blocked.
    int result = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (result == 0) {
        result = posix_spawnattr_setsigmask(&attributes, &noSignals);
    }
    if (result == 0) {
        result = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    }
    pid_t child = 0;
    if (result == 0) {
        char* argv[] = {const_cast<char*>(executable.c_str()), nullptr};
        // posix_spawn returns the error number itself, so errno is not consulted.
        result = posix_spawn(&child, executable.c_str(), &actions, &attributes, argv, environ);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        return errorText(result);
    }
    return std::nullopt;
}

} // namespace voltaro::ApplicationLauncher
