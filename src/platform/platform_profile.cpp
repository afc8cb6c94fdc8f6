#include "platform/platform_profile.h"

#include "core/error_text.h"
#include "platform/shared_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace voltaro {

namespace {

constexpr const char* kNotRegularMessage =
    "Refusing to write the platform profile: it is not a regular file.";

// Under a fixture root the path may be anything: a FIFO or a device would block an ordinary open,
// so the open never waits and only a regular file is kept.
UniqueFd openRegularAttribute(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    UniqueFd owned(fd);
    struct stat st {};
    if (owned && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        owned.reset();
    }
    return owned;
}

// The attribute's text without trailing blanks.
std::optional<std::string> readRegularAttribute(const std::string& path) {
    const UniqueFd owned = openRegularAttribute(path);
    if (!owned) {
        return std::nullopt;
    }
    const int fd = owned.get();
    std::string text;
    char buffer[4096];
    while (text.size() < sizeof buffer) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' ||
                             text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

} // namespace

UniqueFd PlatformProfile::openForReading() const {
    return openRegularAttribute(path_);
}

PlatformProfile::PlatformProfile(std::string sysRoot)
    : path_(sysRoot + "/firmware/acpi/platform_profile"),
      choicesPath_(sysRoot + "/firmware/acpi/platform_profile_choices") {}

bool PlatformProfile::exists() const {
    struct stat st {};
    return ::lstat(path_.c_str(), &st) == 0;
}

std::optional<std::string> PlatformProfile::current() const {
    auto text = readRegularAttribute(path_);
    if (!text || text->empty()) {
        return std::nullopt;
    }
    return text;
}

std::vector<std::string> PlatformProfile::choices() const {
    std::vector<std::string> names;
    const auto text = readRegularAttribute(choicesPath_);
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
    // Under /sys the attribute is a regular file; under a fixture root it may be a FIFO, whose
    // open for writing would wait for a reader for ever. The path is pinned without opening what
    // it names (O_PATH), checked, and only a regular file is then opened through the pinned
    // descriptor, so nothing put in its place meanwhile is opened instead.
    int pinned;
    do {
        pinned = ::open(path_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    } while (pinned < 0 && errno == EINTR);
    if (pinned < 0) {
        return fmt::format("Unable to write the platform profile: {}.", errorText(errno));
    }
    const UniqueFd pin(pinned);
    struct stat st {};
    if (::fstat(pinned, &st) != 0) {
        return fmt::format("Unable to write the platform profile: {}.", errorText(errno));
    }
    if (S_ISLNK(st.st_mode)) {
        return std::string("Refusing to write the platform profile: it is a symbolic link.");
    }
    if (!S_ISREG(st.st_mode)) {
        return std::string(kNotRegularMessage);
    }
    const std::string reopen = "/proc/self/fd/" + std::to_string(pinned);
    int fd;
    do {
        fd = ::open(reopen.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return fmt::format("Unable to write the platform profile: {}.", errorText(errno));
    }
    const UniqueFd owned(fd);
    if (!writeAll(fd, std::string(profile) + "\n")) {
        // The firmware's driver refuses a profile it does not offer here.
        return fmt::format("Unable to write the platform profile: {}.", errorText(errno));
    }
    return std::nullopt;
}

} // namespace voltaro
