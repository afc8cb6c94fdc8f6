#pragma once

#include <string>
#include <string_view>

namespace voltaro {

// The running operating system's version as three numbers.
struct OperatingSystemVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;

    // "major.minor.patch", the patch always written.
    std::string text() const;
    // The leading numbers of a release text such as "6.1.0-18-amd64"; missing parts are 0.
    static OperatingSystemVersion fromReleaseText(std::string_view release);

    friend bool operator==(const OperatingSystemVersion&, const OperatingSystemVersion&) = default;
};

class SystemVersionReader {
public:
    virtual ~SystemVersionReader() = default;
    // Never fails: an unreadable version reads as 0.0.0.
    virtual OperatingSystemVersion current() const = 0;
};

// The kernel release from <procRoot>/sys/kernel/osrelease.
class KernelSystemVersionReader final : public SystemVersionReader {
public:
    explicit KernelSystemVersionReader(std::string procRoot = "/proc")
        : procRoot_(std::move(procRoot)) {}
    OperatingSystemVersion current() const override;

private:
    std::string procRoot_;
};

} // namespace voltaro
