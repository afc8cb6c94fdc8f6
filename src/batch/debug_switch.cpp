/*
 * Decides whether a debug switch is on, touching the file system only when the environment
 * variable has not already settled it.
 */
#include "batch/debug_switch.h"

#include <sys/stat.h>
#include <unistd.h>

namespace voltaro {

bool trustedFlagFileExists(const std::string& flagPath) {
    struct stat st {};
    // lstat does not follow a link, so S_ISREG sees the link itself and rejects it.
    if (::lstat(flagPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    return st.st_uid == 0 || st.st_uid == ::geteuid();
}

bool debugSwitchEnabled(const Environment& environment, const std::string& variable,
                        const std::string& flagPath) {
    if (environment.value(variable) == "1") {
        return true;
    }
    return trustedFlagFileExists(flagPath);
}

} // namespace voltaro
