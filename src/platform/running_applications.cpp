/*
 * Shares one immutable lookup object across the program, built on first call.
 */
#include "platform/running_applications.h"

namespace voltaro {

const LinuxRunningApplications& LinuxRunningApplications::shared() {
    static const LinuxRunningApplications applications;
    return applications;
}

} // namespace voltaro
