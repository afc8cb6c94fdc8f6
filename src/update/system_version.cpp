/*
 * Turns the leading dotted numbers of the kernel's release text into a three-part version; a file
 * that cannot be opened or read yields 0.0.0 instead of an error.
 */
#include "update/system_version.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include <fmt/format.h>

namespace voltaro {

std::string OperatingSystemVersion::text() const {
    return fmt::format("{}.{}.{}", major, minor, patch);
}

OperatingSystemVersion OperatingSystemVersion::fromReleaseText(std::string_view release) {
    std::array<int, 3> parts{0, 0, 0};
    std::size_t i = 0;
    for (std::size_t part = 0; part < parts.size(); ++part) {
        if (part > 0) {
            // A missing dot ends the scan and keeps what was read: "6.8-rc1" stops at the "-" and
            // gives 6.8.0.
            if (i >= release.size() || release[i] != '.') {
                break;
            }
            ++i;
        }
        std::size_t digits = 0;
        int value = 0;
        while (i < release.size() && release[i] >= '0' && release[i] <= '9') {
            // Nine digits cannot overflow an int; anything longer is not a version number.
            if (digits == 9) {
                // This also discards parts already read, so "6.1234567890" gives 0.0.0, not 6.0.0.
                return {};
            }
            value = value * 10 + (release[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0) {
            break;
        }
        parts[part] = value;
    }
    return {parts[0], parts[1], parts[2]};
}

OperatingSystemVersion KernelSystemVersionReader::current() const {
    const std::string path = procRoot_ + "/sys/kernel/osrelease";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::array<char, 256> buffer{};
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    ::close(fd);
    if (count <= 0) {
        return {};
    }
    // The view's length comes from the byte count, so the buffer needs no terminator; a trailing
    // newline just ends the number scan.
    return OperatingSystemVersion::fromReleaseText(
        std::string_view(buffer.data(), static_cast<std::size_t>(count)));
}

} // namespace voltaro
