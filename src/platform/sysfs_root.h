#pragma once

#include "platform/environment.h"

#include <string>
#include <string_view>

namespace voltaro {

// Names the folder that stands for /sys, so both programs can run against a fixture tree.
inline constexpr std::string_view kSysfsRootVariable = "VOLTARO_SYSFS_ROOT";

// $VOLTARO_SYSFS_ROOT when it holds an absolute path, otherwise "/sys".
std::string sysfsRoot(const Environment& environment);

} // namespace voltaro
