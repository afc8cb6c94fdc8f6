#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace voltaro {

// The application a process belongs to, as the desktop knows it.
struct RunningApplication {
    std::optional<std::string> bundlePath;
    std::optional<std::string> bundleIdentifier;

    bool operator==(const RunningApplication&) const = default;
};

// Running applications and application bundles. Linux has neither, so its implementation
// answers nothing; the lookups stay so that a desktop that has them can plug in.
class RunningApplications {
public:
    virtual ~RunningApplications() = default;
    virtual std::optional<RunningApplication> application(std::int32_t pid) const = 0;
    // The identifier of the bundle at `bundlePath`; absent when it cannot be opened or has none.
    virtual std::optional<std::string> bundleIdentifier(const std::string& bundlePath) const = 0;
};

class LinuxRunningApplications final : public RunningApplications {
public:
    std::optional<RunningApplication> application(std::int32_t) const override {
        return std::nullopt;
    }
    std::optional<std::string> bundleIdentifier(const std::string&) const override {
        return std::nullopt;
    }
    static const LinuxRunningApplications& shared();
};

} // namespace voltaro
