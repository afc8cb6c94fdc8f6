/*
 * Judges from the file system alone whether the helper's units are in place; it asks systemd
 * nothing and changes nothing. The status comes from three checks made anew at each call, first
 * for a running systemd, then for the units and their enabling link. Both requests to change the
 * registration end in an exception.
 */
#include "platform/helper_registration.h"

#include <array>
#include <sys/stat.h>

namespace voltaro {
namespace {

constexpr std::array<const char*, 3> kUnitFolders{"etc/systemd/system", "usr/lib/systemd/system",
                                                  "lib/systemd/system"};

bool exists(const std::string& path) {
    // lstat looks at the link itself, so an enabling link counts even if its target does not
    // resolve, as an absolute target may not under another root.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

SystemdHelperRegistration::SystemdHelperRegistration(std::string serviceName, std::string root)
    : serviceName_(std::move(serviceName)), root_(std::move(root)) {
    // The folder names joined to the root have no leading slash, so it must end in one: "/tmp/x"
    // becomes "/tmp/x/", and an empty root becomes "/".
    if (root_.empty() || root_.back() != '/') {
        root_ += '/';
    }
}

SystemdHelperRegistration SystemdHelperRegistration::forCurrentProcess(std::string serviceName) {
    return SystemdHelperRegistration(std::move(serviceName), "/");
}

bool SystemdHelperRegistration::systemdRunning() const {
    return isFolder(root_ + "run/systemd/system");
}

bool SystemdHelperRegistration::unitsInstalled() const {
    // Each suffix is looked for in all the folders on its own, so a socket unit in
    // etc/systemd/system and a service unit in usr/lib/systemd/system count together as installed.
    for (const char* suffix : {".socket", ".service"}) {
        bool found = false;
        for (const char* folder : kUnitFolders) {
            found = found || exists(root_ + folder + "/" + serviceName_ + suffix);
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

bool SystemdHelperRegistration::socketEnabled() const {
    for (const char* folder : kUnitFolders) {
        if (exists(root_ + folder + "/sockets.target.wants/" + serviceName_ + ".socket")) {
            return true;
        }
    }
    return false;
}

HelperRegistrationStatus SystemdHelperRegistration::status() const {
    if (!systemdRunning()) {
        return HelperRegistrationStatus::notFound;
    }
    if (unitsInstalled() && socketEnabled()) {
        return HelperRegistrationStatus::enabled;
    }
    // Nothing here installs units, not even for root: whoever runs it is shown how.
    return HelperRegistrationStatus::requiresApproval;
}

void SystemdHelperRegistration::registerService() {
    // The check only picks the message; the call throws either way.
    if (!systemdRunning()) {
        throw HelperRegistrationError("systemd is not running on this machine.");
    }
    throw HelperRegistrationError("The helper's systemd units must be installed and enabled by "
                                  "an administrator.");
}

void SystemdHelperRegistration::unregisterService() {
    throw HelperRegistrationError("The helper's systemd units can only be changed by an "
                                  "administrator.");
}

} // namespace voltaro
