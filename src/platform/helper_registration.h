#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace voltaro {

// The helper's registration with the service manager. The raw values are what logs show.
enum class HelperRegistrationStatus : std::int32_t {
    notRegistered = 0,
    enabled = 1,
    requiresApproval = 2,
    notFound = 3,
};

// A registration request the service manager refused. what() says why.
class HelperRegistrationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class HelperRegistration {
public:
    virtual ~HelperRegistration() = default;
    virtual HelperRegistrationStatus status() const = 0;
    // Throw HelperRegistrationError when refused.
    virtual void registerService() = 0;
    virtual void unregisterService() = 0;
};

// The helper's systemd units: "<service>.socket" and "<service>.service" installed (in
// /etc/systemd/system, /usr/lib/systemd/system or /lib/systemd/system) with the socket enabled
// (linked from a sockets.target.wants folder) is enabled. Units that are missing or disabled
// require approval: an administrator (root included; nothing here installs them) must install
// them. Without a running systemd the service is not found. Paths are read under
// `root` so tests can use a fixture tree.
class SystemdHelperRegistration final : public HelperRegistration {
public:
    explicit SystemdHelperRegistration(std::string serviceName, std::string root = "/");

    HelperRegistrationStatus status() const override;
    // Units cannot be installed from here: both throw, saying what is needed.
    void registerService() override;
    void unregisterService() override;

    // The same for this process.
    static SystemdHelperRegistration forCurrentProcess(std::string serviceName);

private:
    bool systemdRunning() const;
    bool unitsInstalled() const;
    bool socketEnabled() const;

    std::string serviceName_;
    std::string root_;
};

} // namespace voltaro
