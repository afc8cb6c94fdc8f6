#pragma once

#include "platform/environment.h"

#include <string>

namespace voltaro {

// A developer switch: on when the environment variable is exactly "1", otherwise when the flag
// file exists. Flag files live in /tmp, where anyone can plant one, so a file counts only when
// it is a regular file (not a link) owned by root or by the user running this process.
bool debugSwitchEnabled(const Environment& environment, const std::string& variable,
                        const std::string& flagPath);

bool trustedFlagFileExists(const std::string& flagPath);

} // namespace voltaro
