#pragma once

#include "platform/bundle_info.h"
#include "platform/helper_registration.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace voltaro {

enum class MetricsDaemonInstallState {
    enabled,
    requiresApproval,
    notPackaged,
    missingPlist,
    registrationFailed,
};

// The case name, as log lines write it ("enabled", "requiresApproval", …).
std::string_view caseName(MetricsDaemonInstallState state);

struct MetricsDaemonInstallResult {
    MetricsDaemonInstallState state = MetricsDaemonInstallState::registrationFailed;
    // A sentence for the user.
    std::string message;
    // False where systemd is not running, so there is no place for the helper at all.
    bool systemdRunning = true;

    friend bool operator==(const MetricsDaemonInstallResult&,
                           const MetricsDaemonInstallResult&) = default;
};

// Registers the privileged helper with systemd and repairs a registration that reads as enabled
// while the helper does not answer. Keeps nothing between calls. The helper's units ship in the
// bundle's resources/systemd folder; installing them needs root, so for a user the outcome is
// "requires approval" with the command an administrator runs. Not synchronised: one caller at a
// time (repairEnabledHelperRegistration waits 2.5 s, so run it off the main thread).
class MetricsDaemonInstaller {
public:
    // Waits `delay` unless `stop` is requested first.
    using Wait = std::function<void(std::chrono::milliseconds delay, std::stop_token stop)>;
    // The helper's recent warnings and errors in the system journal, one a line, for its unit;
    // absent when the journal cannot be read.
    using JournalReader = std::function<std::optional<std::string>(const std::string& unit)>;

    // The running program's bundle, this machine's systemd, the helper's lines in the journal
    // (where its unit sends them), and its former error log /var/log/voltaro/<service name>.err.
    MetricsDaemonInstaller();
    // `bundle` and `registration` must outlive the installer. Without `journal` only the file is
    // read.
    MetricsDaemonInstaller(const BundleInfo& bundle, HelperRegistration& registration,
                           std::string daemonErrorLogPath, Wait wait = {},
                           JournalReader journal = {});

    // The journal reader of this machine: journalctl's last warning of the unit.
    static std::optional<std::string> readJournal(const std::string& unit);

    MetricsDaemonInstallResult ensureRegistered();
    // Nothing when no repair applies (no installed bundle, or the status is not enabled).
    std::optional<MetricsDaemonInstallResult>
    repairEnabledHelperRegistration(std::stop_token stop = {});

    // The helper's service name and the file name of its service unit.
    std::string serviceName() const;
    std::string unitName() const;
    // The commands that install and enable the helper from this bundle, in order, and the same
    // joined with " && ".
    std::vector<std::string> installSteps() const;
    std::string installCommand() const;
    // " Last daemon log: " and the helper's last error line; empty when there is none.
    std::string recentDaemonErrorHint() const;
    // False where only root may read the energy counters, so the install advice says the helper
    // would read them. The default installer looks; any other assumes they need no helper.
    void setCountersReadable(bool readable) { countersReadable_ = readable; }

private:
    std::string installHint(const std::string& description) const;
    std::optional<std::string> missingUnitPath() const;

    std::unique_ptr<HelperRegistration> ownedRegistration_;
    const BundleInfo& bundle_;
    HelperRegistration& registration_;
    std::string daemonErrorLogPath_;
    Wait wait_;
    JournalReader journal_;
    bool countersReadable_ = true;
};

} // namespace voltaro
