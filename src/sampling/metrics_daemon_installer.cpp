/*
 * Works out whether the privileged helper can be registered with systemd, asks the registration to
 * do it, and turns the outcome into a state and a sentence for the user. ensureRegistered checks
 * the bundle, then the unit files, then the registration status, and registers when none of these
 * has settled the answer. repairEnabledHelperRegistration starts from a status that reads as
 * enabled: it unregisters, waits, registers again, waits and reads the status afresh. Both take
 * the command they show from installSteps. What is read from the journal or the log file adds
 * detail to a message and does not change the state returned.
 */
#include "sampling/metrics_daemon_installer.h"

#include "collectors/shell_runner.h"
#include "core/text.h"
#include "platform/energy_counters.h"
#include "platform/sysfs_root.h"
#include "runtime/app_configuration.h"
#include "runtime/runtime_log.h"

#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace voltaro {
namespace {

constexpr std::string_view kInstallerComponent = "HelperInstaller";
constexpr std::string_view kEnabledMessage = "Privileged helper is enabled.";
// Bounds the read however large the log has grown: of a 1 MiB file, the final 65,536 bytes are
// read.
constexpr std::size_t kErrorLogTailBytes = 64 * 1024;

// The status is logged as its number, so a value outside the named ones can still be written.
std::string statusText(HelperRegistrationStatus status) {
    return std::to_string(static_cast<std::int32_t>(status));
}

// A shell word that stays one word whatever the path holds.
std::string shellQuoted(std::string_view word) {
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote
            // is added and the word is opened again: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// stat follows symbolic links, so a link to a regular file counts. A folder, a broken link and a
// path that cannot be reached do not.
bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The last `maxBytes` of a file (its last line is what matters); absent when unreadable.
std::optional<std::string> readFileTail(const std::string& path, std::size_t maxBytes) {
    // Without blocking: a FIFO in the log's place must not hold the caller before the check.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return std::nullopt;
    }
    // Stays absent for anything but a regular file; an empty regular file gives an empty string
    // instead.
    std::optional<std::string> contents;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const auto size = static_cast<std::size_t>(st.st_size);
        // A file of 100,000 bytes with a limit of 65,536 is read from offset 34,464, so the first
        // line in the buffer may be cut. The comparison comes before the subtraction because the
        // sizes are unsigned and would wrap on a short file.
        const std::size_t start = size > maxBytes ? size - maxBytes : 0;
        std::string buffer(size - start, '\0');
        std::size_t filled = 0;
        while (filled < buffer.size()) {
            const ssize_t n = ::pread(fd, buffer.data() + filled, buffer.size() - filled,
                                      static_cast<off_t>(start + filled));
            // A signal interrupted the read before it brought anything, so the same range is asked
            // for again.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // End of file or an error: the log may have been shortened since fstat. What was read
            // up to here is kept.
            if (n <= 0) {
                break;
            }
            filled += static_cast<std::size_t>(n);
        }
        // Cuts off the zero bytes the buffer was filled with where the file gave less than its
        // size promised.
        buffer.resize(filled);
        contents = std::move(buffer);
    }
    ::close(fd);
    return contents;
}

// The default wait. Nothing notifies the variable and the predicate stays false, so the wait ends
// when the delay has passed or a stop is requested, and a spurious wake goes back to waiting. A
// default-made stop token cannot be stopped, so it waits the full delay.
void sleepUnlessStopped(std::chrono::milliseconds delay, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, delay, [] { return false; });
}

} // namespace

std::string_view caseName(MetricsDaemonInstallState state) {
    switch (state) {
    case MetricsDaemonInstallState::enabled:
        return "enabled";
    case MetricsDaemonInstallState::requiresApproval:
        return "requiresApproval";
    case MetricsDaemonInstallState::notPackaged:
        return "notPackaged";
    case MetricsDaemonInstallState::missingPlist:
        return "missingPlist";
    case MetricsDaemonInstallState::registrationFailed:
        return "registrationFailed";
    }
    // Reached by a value outside the enumeration. The switch has no default, so a compiler can
    // warn when a new state is left out.
    return "registrationFailed";
}

// The initialisers run in the order the members are declared: ownedRegistration_ stands before
// registration_, so the object exists when the reference is bound to it. Swapping the two
// declarations would dereference a null pointer. The access to the energy counters is looked up
// once, here; setCountersReadable can change the answer later.
MetricsDaemonInstaller::MetricsDaemonInstaller()
    : ownedRegistration_(
          std::make_unique<SystemdHelperRegistration>(SystemdHelperRegistration::forCurrentProcess(
              BatteryServiceConstants::daemonServiceName()))),
      bundle_(FileBundleInfo::main()), registration_(*ownedRegistration_),
      daemonErrorLogPath_("/var/log/voltaro/" + BatteryServiceConstants::daemonServiceName() +
                          ".err"),
      wait_(sleepUnlessStopped), journal_(readJournal),
      // Only counters that only root may read are the helper's to read; a machine without
      // any gets no promise of them.
      countersReadable_(RaplEnergyCounters(sysfsRoot(ProcessEnvironment::shared())).access() !=
                        EnergyCounterAccess::rootOnly) {}

// ownedRegistration_ stays null, as the registration belongs to the caller. An empty `wait` is
// replaced by the real one, so wait_ can be called without a check, while an empty `journal` is
// kept and tested before use.
MetricsDaemonInstaller::MetricsDaemonInstaller(const BundleInfo& bundle,
                                               HelperRegistration& registration,
                                               std::string daemonErrorLogPath, Wait wait,
                                               JournalReader journal)
    : bundle_(bundle), registration_(registration),
      daemonErrorLogPath_(std::move(daemonErrorLogPath)),
      wait_(wait ? std::move(wait) : Wait(sleepUnlessStopped)), journal_(std::move(journal)) {}

// A missing journalctl, a run that throws and an exit status other than 0 all end as absent, so a
// caller has one case to handle and no exception from the runner's own error type.
std::optional<std::string> MetricsDaemonInstaller::readJournal(const std::string& unit) {
    std::string journalctl;
    // Full paths, so the PATH of the environment has no say in which program runs. The first one
    // that can be executed is taken.
    for (const char* candidate : {"/usr/bin/journalctl", "/bin/journalctl"}) {
        if (::access(candidate, X_OK) == 0) {
            journalctl = candidate;
            break;
        }
    }
    if (journalctl.empty()) {
        return std::nullopt;
    }
    try {
        // Asks for the latest entry of warning priority or more severe. The "cat" output leaves
        // out the time and the unit, so the text can be quoted to the user as it is.
        const ShellResult result = DefaultShellRunner().run(
            journalctl, {"--unit", unit, "--lines", "1", "--priority", "warning", "--output", "cat",
                         "--no-pager", "--quiet"});
        if (result.status != 0) {
            return std::nullopt;
        }
        return result.stdout;
    } catch (const ShellRunnerError&) {
        return std::nullopt;
    }
}

std::string MetricsDaemonInstaller::serviceName() const {
    return BatteryServiceConstants::daemonServiceName(bundle_);
}

std::string MetricsDaemonInstaller::unitName() const {
    return serviceName() + ".service";
}

std::vector<std::string> MetricsDaemonInstaller::installSteps() const {
    // Without a resources path the commands are still built, from a relative folder: the prefix
    // then ends as "." and the program as ./bin/VoltaroDaemon.
    const std::string resources = bundle_.resourcesPath().value_or("share/voltaro/resources");
    // The bundle is <prefix>/bin/Voltaro beside <prefix>/share/voltaro/resources.
    std::string prefix = resources;
    // Three levels up, one for each part of share/voltaro/resources: /usr/share/voltaro/resources
    // becomes /usr/share/voltaro, /usr/share and then /usr. A path that runs out of slashes
    // becomes ".".
    for (int i = 0; i < 3; ++i) {
        const auto slash = prefix.rfind('/');
        prefix = slash == std::string::npos ? std::string(".") : prefix.substr(0, slash);
    }
    const std::string units = resources + "/systemd/";
    const std::string name = serviceName();
    // The order matters: the program and both units are in place before daemon-reload makes
    // systemd read them, and the socket is enabled and started last. The service unit is copied
    // but not enabled by these steps. Paths taken from the bundle are quoted because they may hold
    // spaces.
    return {
        "sudo install -D " + shellQuoted(prefix + "/bin/VoltaroDaemon") +
            " /opt/voltaro/bin/VoltaroDaemon",
        "sudo install -m 0644 " + shellQuoted(units + name + ".socket") + " " +
            shellQuoted(units + name + ".service") + " /etc/systemd/system/",
        "sudo systemctl daemon-reload",
        "sudo systemctl enable --now " + shellQuoted(name + ".socket"),
    };
}

std::string MetricsDaemonInstaller::installCommand() const {
    std::string command;
    for (const auto& step : installSteps()) {
        // The separator is left out before the first step. With "&&" the shell stops at the first
        // step that fails, so the socket is not enabled after a failed copy.
        command += (command.empty() ? "" : " && ") + step;
    }
    return command;
}

// Looks for the service unit first, then the socket unit, and gives the path of the first one
// missing; absent means both are there. Without a resources path the first unit counts as missing,
// whatever the disk holds.
std::optional<std::string> MetricsDaemonInstaller::missingUnitPath() const {
    const auto resources = bundle_.resourcesPath();
    const std::string folder = resources.value_or("") + "/systemd/";
    for (const std::string& unit : {unitName(), serviceName() + ".socket"}) {
        if (!resources || !fileExists(folder + unit)) {
            return folder + unit;
        }
    }
    return std::nullopt;
}

// Judges by the words of the failure, in any letter case: "Permission denied" brings the install
// command, another cause brings an empty string. The hint starts with a space, so callers append
// the result without testing it.
std::string MetricsDaemonInstaller::installHint(const std::string& description) const {
    const std::string lowered = text::lowercased(description);
    if (lowered.find("administrator") != std::string::npos ||
        lowered.find("permission denied") != std::string::npos ||
        lowered.find("operation not permitted") != std::string::npos) {
        return " Hint: install it as root with: " + installCommand();
    }
    return {};
}

std::string MetricsDaemonInstaller::recentDaemonErrorHint() const {
    // Passes over blank lines, so trailing ones do not hide the last message; a text of blank
    // lines gives an empty string. The result is a copy because the pieces point into a text that
    // is gone once the caller's block ends.
    const auto lastLine = [](std::string_view text) {
        std::string_view last;
        for (const auto piece : text::nonEmptyPieces(text, '\n')) {
            if (!text::isBlank(piece)) {
                last = piece;
            }
        }
        return std::string(last);
    };
    // The unit sends the helper's standard error to the journal; the file holds what an older
    // unit wrote there.
    std::string last;
    if (journal_) {
        if (const auto journal = journal_(unitName())) {
            last = lastLine(*journal);
        }
    }
    // Covers a missing journal reader, a journal that could not be read and one without a line to
    // show.
    if (last.empty()) {
        if (const auto contents = readFileTail(daemonErrorLogPath_, kErrorLogTailBytes)) {
            last = lastLine(*contents);
        }
    }
    return last.empty() ? std::string() : " Last daemon log: " + last;
}

// Can be called again at any time: a helper already enabled returns early and is not registered
// twice.
MetricsDaemonInstallResult MetricsDaemonInstaller::ensureRegistered() {
    if (!bundle_.isInstalledBundle()) {
        RuntimeLog::warn(kInstallerComponent,
                         "Not running from an installed bundle, skipping helper registration.");
        return {MetricsDaemonInstallState::notPackaged,
                "Running without app bundle; helper registration skipped."};
    }
    if (const auto missing = missingUnitPath()) {
        RuntimeLog::error(kInstallerComponent, "Missing helper unit at " + *missing);
        return {MetricsDaemonInstallState::missingPlist,
                "Missing helper unit in app bundle: " + unitName() + "."};
    }
    // Built before the status is known because two paths return it: the status read first and the
    // one read after registering. The reason given depends on what the helper would add here.
    const auto approval = MetricsDaemonInstallResult{
        MetricsDaemonInstallState::requiresApproval,
        (countersReadable_
             ? "Install the privileged helper as root for Low Power Mode and ending other "
               "users' processes: "
             : "Install the privileged helper as root to measure each process's power (this "
               "kernel lets only root read the energy counters): ") +
            installCommand()};
    const auto status = registration_.status();
    RuntimeLog::info(kInstallerComponent, "Current helper status: " + statusText(status));
    if (status == HelperRegistrationStatus::enabled) {
        RuntimeLog::info(kInstallerComponent, "Helper already enabled.");
        return {MetricsDaemonInstallState::enabled, std::string(kEnabledMessage)};
    }
    if (status == HelperRegistrationStatus::requiresApproval) {
        RuntimeLog::warn(kInstallerComponent,
                         "Helper requires approval: an administrator must install "
                         "its systemd units.");
        return approval;
    }
    if (status == HelperRegistrationStatus::notFound) {
        // A machine without systemd has no place for the helper; nothing failed.
        RuntimeLog::info(kInstallerComponent,
                         "The helper is not available: systemd is not running on "
                         "this machine.");
        // The state is the same as for a failed registration; the last value, systemdRunning =
        // false, tells a caller that the helper has no place on this machine.
        return {MetricsDaemonInstallState::registrationFailed,
                "The helper needs systemd, which is not running on this machine.", false};
    }
    RuntimeLog::info(kInstallerComponent, "Attempting helper registration via systemd.");
    try {
        registration_.registerService();
    } catch (const std::exception& e) {
        // The hint is chosen from the exception's own text, so the command appears where the
        // failure speaks of missing rights.
        const std::string text =
            std::string("Helper registration failed: ") + e.what() + installHint(e.what());
        RuntimeLog::error(kInstallerComponent, text);
        return {MetricsDaemonInstallState::registrationFailed, text};
    }
    // A registration that returned without throwing is not proof of success, so the status is read
    // again and decides the result.
    const auto after = registration_.status();
    RuntimeLog::info(kInstallerComponent, "Helper status after register: " + statusText(after));
    switch (after) {
    case HelperRegistrationStatus::enabled:
        return {MetricsDaemonInstallState::enabled, std::string(kEnabledMessage)};
    case HelperRegistrationStatus::requiresApproval:
        return approval;
    case HelperRegistrationStatus::notRegistered:
    case HelperRegistrationStatus::notFound:
        return {MetricsDaemonInstallState::registrationFailed,
                "Helper registration did not reach enabled state."};
    }
    // Reached by a status value outside the four named ones.
    return {MetricsDaemonInstallState::registrationFailed,
            "Helper registration returned unknown state."};
}

std::optional<MetricsDaemonInstallResult>
MetricsDaemonInstaller::repairEnabledHelperRegistration(std::stop_token stop) {
    // The status is read anew rather than taken from an earlier ensureRegistered, as it may have
    // changed since. The bundle is checked first, so outside an installed one the registration is
    // not asked.
    if (!bundle_.isInstalledBundle() ||
        registration_.status() != HelperRegistrationStatus::enabled) {
        return std::nullopt;
    }
    RuntimeLog::info(kInstallerComponent,
                     "Helper enabled but unreachable. Attempting unregister/re-register repair.");
    try {
        // A failure here is logged and no more: registering again is still tried, and its outcome
        // decides the result.
        registration_.unregisterService();
        RuntimeLog::info(kInstallerComponent, "Unregistered daemon for repair. Status: " +
                                                  statusText(registration_.status()));
    } catch (const std::exception& e) {
        RuntimeLog::warn(kInstallerComponent,
                         std::string("Unregister during repair failed: ") + e.what());
    }
    // Half a second between the two operations. A stop request cuts the wait short but does not
    // end the repair, which would otherwise leave the helper unregistered.
    wait_(std::chrono::milliseconds(500), stop);
    try {
        registration_.registerService();
    } catch (const std::exception& e) {
        const std::string hint = installHint(e.what());
        RuntimeLog::error(kInstallerComponent,
                          std::string("Re-register failed: ") + e.what() + hint);
        return MetricsDaemonInstallResult{MetricsDaemonInstallState::registrationFailed,
                                          std::string("Helper re-registration failed: ") +
                                              e.what() + hint};
    }
    RuntimeLog::info(kInstallerComponent,
                     "Re-registered daemon. Status: " + statusText(registration_.status()));
    // Two seconds before the status is read for the result. After a stop request the default wait
    // returns at once, and the status found at that moment is reported.
    wait_(std::chrono::milliseconds(2000), stop);
    switch (registration_.status()) {
    case HelperRegistrationStatus::requiresApproval:
        return MetricsDaemonInstallResult{MetricsDaemonInstallState::requiresApproval,
                                          "Install the privileged helper as root: " +
                                              installCommand() + " Then restart the app."};
    case HelperRegistrationStatus::enabled:
        return MetricsDaemonInstallResult{MetricsDaemonInstallState::enabled,
                                          std::string(kEnabledMessage)};
    // Registered without an exception yet not enabled. The helper's own last log line is added
    // here, since the registration gave no reason.
    default:
        return MetricsDaemonInstallResult{MetricsDaemonInstallState::registrationFailed,
                                          "Helper repair did not reach enabled state." +
                                              recentDaemonErrorHint()};
    }
}

} // namespace voltaro
