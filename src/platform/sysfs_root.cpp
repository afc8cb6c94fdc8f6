/*
 * Chooses the sysfs root from the environment, silently passing over an empty or relative
 * override.
 */
#include "platform/sysfs_root.h"

namespace voltaro {

std::string sysfsRoot(const Environment& environment) {
    const auto value = environment.value(std::string(kSysfsRootVariable));
    if (value && !value->empty() && value->front() == '/') {
        return *value;
    }
    return "/sys";
}

} // namespace voltaro
