#include "platform/platform_profile.h"

#include "core/error_text.h"
#include "platform/file_read.h"
#include "platform/shared_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

namespace voltaro {

PlatformProfile::PlatformProfile(std::string sysRoot)
    : path_(sysRoot + "/firmware/acpi/platform_profile"),
      choicesPath_(sysRoot + "/firmware/acpi/platform_profile_choices") {}

bool PlatformProfile::exists() const {
    struct stat st {};
    return ::lstat(path_.c_str(), &st) == 0;
}

std::optional<std::string> PlatformProfile::current() const {
    auto text = readAttributeText(path_);
    if (!text || text->empty()) {
        return std::nullopt;
    }
    return text;
}

std::vector<std::string> PlatformProfile::choices() const {
    std::vector<std::string> names;
    const auto text = readAttributeText(choicesPath_);
    if (!text) {
        return names;
    }
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(" \t\n");
        if (start == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(start);
        const auto end = rest.find_first_of(" \t\n");
        names.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    return names;
}

std::string PlatformProfile::lowPowerProfile() const {
    const auto offered = choices();
    const bool hasLowPower =
        std::find(offered.begin(), offered.end(), lowPowerName) != offered.end();
    const bool hasQuiet = std::find(offered.begin(), offered.end(), quietName) != offered.end();
    return std::string(!hasLowPower && hasQuiet ? quietName : lowPowerName);
}

bool PlatformProfile::isLowPower(std::string_view profile) const {
    if (profile == lowPowerName) {
        return true;
    }
    if (profile != quietName) {
        return false;
    }
    const auto offered = choices();
    return std::find(offered.begin(), offered.end(), lowPowerName) == offered.end();
}

bool PlatformProfile::isLowPowerModeEnabled() const {
    const auto profile = current();
    return profile && isLowPower(*profile);
}

std::optional<std::string> PlatformProfile::write(std::string_view profile) const {
    // Blocking open: the attribute is a regular file, never a FIFO, under /sys.
    int fd;
    do {
        fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP) {
            return std::string("Refusing to write the platform profile: it is a symbolic link.");
        }
        return fmt::format("Unable to write the platform profile: {}.", errorText(error));
    }
    const UniqueFd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::string("Refusing to write the platform profile: it is not a regular file.");
    }
    if (!writeAll(fd, std::string(profile) + "\n")) {
        // The firmware's driver refuses a profile it does not offer here.
        return fmt::format("Unable to write the platform profile: {}.", errorText(errno));
    }
    return std::nullopt;
}

} // namespace voltaro
