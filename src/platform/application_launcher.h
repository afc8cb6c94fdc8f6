#pragma once

#include <optional>
#include <string>

namespace voltaro {

// Starting a program of our own again, as the application restart does.
namespace ApplicationLauncher {

// The running program's executable file (/proc/self/exe); none when it cannot be read.
std::optional<std::string> currentExecutablePath();

// Starts `executable` with no arguments and this process's environment, in a session of its own
// and with no descriptor of ours open beyond the standard three. None when it started, else why
// it could not.
std::optional<std::string> launchDetached(const std::string& executable);

} // namespace ApplicationLauncher
} // namespace voltaro
