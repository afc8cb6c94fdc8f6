/*
 * Drives the helper installer through its outcomes with a scripted registration, a scratch bundle
 * holding two unit files, and a delay that is recorded instead of slept. A test sets the statuses
 * and errors first, then asks the fixture for an installer and runs ensureRegistered or
 * repairEnabledHelperRegistration on it. The result, the fake's call counts, the recorded waits
 * and the captured log lines are then compared with what that script should give. Status scripts
 * are used up as they are read, so a test that runs the installer again must set the script again.
 */
#include "sampling/metrics_daemon_installer.h"
#include "sampling/sampling_test_support.h"

#include <deque>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace voltaro {
namespace {

using testing::LogCapture;
using testing::ScratchFolder;
using Status = HelperRegistrationStatus;
using State = MetricsDaemonInstallState;

// Answers statuses from a script (the last one repeats) and fails on request.
class FakeRegistration final : public HelperRegistration {
public:
    // Each read drops the front entry while more than one is left, so {enabled, notRegistered}
    // answers enabled once and notRegistered from then on. A script needs at least one entry,
    // because front() on an empty deque is undefined.
    Status status() const override {
        ++statusReads;
        if (statuses.size() > 1) {
            const auto next = statuses.front();
            statuses.pop_front();
            return next;
        }
        return statuses.front();
    }
    // The call is counted before the throw, so a refused registration still shows as one call. The
    // error stays set, and each later call throws it too.
    void registerService() override {
        ++registerCalls;
        if (registerError) {
            throw HelperRegistrationError(*registerError);
        }
    }
    void unregisterService() override {
        ++unregisterCalls;
        if (unregisterError) {
            throw HelperRegistrationError(*unregisterError);
        }
    }

    // Mutable because status() is const yet has to use up the script and count its reads.
    mutable std::deque<Status> statuses{Status::notRegistered};
    mutable int statusReads = 0;
    int registerCalls = 0;
    int unregisterCalls = 0;
    std::optional<std::string> registerError;
    std::optional<std::string> unregisterError;
};

class InstallerTest : public ::testing::Test {
protected:
    // Both units must exist for the installer to get as far as the registration; the tests never
    // rely on what is written in them.
    InstallerTest() {
        std::filesystem::create_directories(resources() + "/systemd");
        std::ofstream(resources() + "/systemd/com.voltaro.metricsd.service") << "[Service]\n";
        std::ofstream(resources() + "/systemd/com.voltaro.metricsd.socket") << "[Socket]\n";
    }
    // The depth matters: the install command is expected to name out/Voltaro/bin, the folder left
    // once share/voltaro/resources is taken off this path.
    std::string resources() const { return folder_.file("out/Voltaro/share/voltaro/resources"); }
    // The bundle lives in the fixture so that it outlasts the installer returned here. A second
    // call replaces it, so finish with one installer before asking for the next.
    MetricsDaemonInstaller installer(bool installed = true,
                                     MetricsDaemonInstaller::JournalReader journal = {}) {
        bundle_ =
            std::make_unique<StaticBundleInfo>(nlohmann::json::object(), resources(), installed);
        // Stands in for sleeping: the requested milliseconds are noted and the call returns at
        // once, so a repair runs without delay and its waits can be checked.
        return MetricsDaemonInstaller(
            *bundle_, registration_, folder_.file("helper.err"),
            [this](std::chrono::milliseconds delay, std::stop_token) {
                waits_.push_back(delay.count());
            },
            std::move(journal));
    }

    ScratchFolder folder_;
    FakeRegistration registration_;
    std::unique_ptr<StaticBundleInfo> bundle_;
    std::vector<long long> waits_;
    LogCapture log_;
};

// Zero status reads show that the packaging check comes before the registration is even asked, for
// registering and for repairing alike.
TEST_F(InstallerTest, OutsideAnInstalledBundleNothingIsRegistered) {
    auto i = installer(false);
    const auto result = i.ensureRegistered();
    EXPECT_EQ(result,
              (MetricsDaemonInstallResult{
                  State::notPackaged, "Running without app bundle; helper registration skipped."}));
    EXPECT_EQ(log_.matching("[WARN] [HelperInstaller] Not running from").size(), 1u);
    EXPECT_EQ(i.repairEnabledHelperRegistration(), std::nullopt);
    EXPECT_EQ(registration_.statusReads, 0);
    EXPECT_EQ(registration_.registerCalls, 0);
}

// Removing one of the two units is enough to stop before registering, and the log gives the full
// path of the one that is gone.
TEST_F(InstallerTest, MissingUnitsAreReportedWithTheirPath) {
    std::filesystem::remove(resources() + "/systemd/com.voltaro.metricsd.socket");
    const auto result = installer().ensureRegistered();
    EXPECT_EQ(result.state, State::missingPlist);
    EXPECT_EQ(result.message, "Missing helper unit in app bundle: com.voltaro.metricsd.service.");
    EXPECT_EQ(log_.count("[ERROR] [HelperInstaller] Missing helper unit at " + resources() +
                         "/systemd/com.voltaro.metricsd.socket"),
              1u);
    EXPECT_EQ(registration_.registerCalls, 0);
}

// The first status decides whether registerService is called: of the statuses here only
// notRegistered leads to it. What is read afterwards gives the outcome, so {notRegistered,
// enabled} ends enabled after one call.
TEST_F(InstallerTest, RegistrationOutcomes) {
    struct Case {
        const char* name;
        std::deque<Status> statuses;
        std::optional<std::string> registerError;
        State state;
        std::string messagePrefix;
        int registerCalls;
    };
    // In the "no systemd" case the register error is set but never thrown, since the expected call
    // count is 0; the message has to come from the notFound status itself.
    const std::vector<Case> cases{
        {"enabled", {Status::enabled}, {}, State::enabled, "Privileged helper is enabled.", 0},
        {"approval",
         {Status::requiresApproval},
         {},
         State::requiresApproval,
         "Install the privileged helper as root for Low Power Mode and ending other users' "
         "processes: sudo install -D ",
         0},
        {"registered",
         {Status::notRegistered, Status::enabled},
         {},
         State::enabled,
         "Privileged helper is enabled.",
         1},
        {"approval after register",
         {Status::notRegistered, Status::requiresApproval},
         {},
         State::requiresApproval,
         "Install the privileged helper as root for Low Power Mode and ending other users' "
         "processes: ",
         1},
        {"still not registered",
         {Status::notRegistered},
         {},
         State::registrationFailed,
         "Helper registration did not reach enabled state.",
         1},
        // Without systemd there is nothing to register with: said as it is, not as a failure.
        {"no systemd",
         {Status::notFound},
         "systemd is not running on this machine.",
         State::registrationFailed,
         "The helper needs systemd, which is not running on this machine.",
         0},
        {"refused",
         {Status::notRegistered},
         "Failed to connect to bus: Connection refused",
         State::registrationFailed,
         "Helper registration failed: Failed to connect to bus: Connection refused",
         1},
        {"refused with hint",
         {Status::notRegistered},
         "Permission denied",
         State::registrationFailed,
         "Helper registration failed: Permission denied Hint: install it as root with: sudo ",
         1},
    };
    for (const auto& c : cases) {
        // A fresh fake clears the call counts and errors of the case before; without it
        // registerCalls would add up from row to row. The log is not cleared.
        registration_ = FakeRegistration{};
        registration_.statuses = c.statuses;
        registration_.registerError = c.registerError;
        const auto result = installer().ensureRegistered();
        EXPECT_EQ(result.state, c.state) << c.name;
        // rfind with position 0 is a starts-with test. The advice goes on with a command holding
        // the scratch folder's path, so only its start is fixed.
        EXPECT_EQ(result.message.rfind(c.messagePrefix, 0), 0u) << c.name << ": " << result.message;
        EXPECT_EQ(registration_.registerCalls, c.registerCalls) << c.name;
        // The hint belongs to the permission error alone. The other seven cases must not carry it,
        // including "refused", where registering also throws but root would not help the
        // connection.
        if (!c.registerError || c.messagePrefix.find("Hint") == std::string::npos) {
            EXPECT_EQ(result.message.find("Hint"), std::string::npos) << c.name;
        }
    }
    // These counts are totals over the eight cases. Two cases end enabled and two end needing
    // approval, yet each of those lines is expected once, not once per case.
    EXPECT_EQ(log_.count("[INFO] [HelperInstaller] Current helper status: 1"), 1u);
    EXPECT_EQ(log_.count("[INFO] [HelperInstaller] Helper already enabled."), 1u);
    EXPECT_EQ(log_.matching("[WARN] [HelperInstaller] Helper requires approval").size(), 1u);
    EXPECT_EQ(log_.count("[INFO] [HelperInstaller] The helper is not available: systemd is not "
                         "running on this machine."),
              1u);
    EXPECT_TRUE(
        log_.matching("[ERROR] [HelperInstaller] Helper registration failed: systemd").empty());
}

TEST_F(InstallerTest, TheAdviceSaysWhatTheHelperIsForHere) {
    registration_.statuses = {Status::requiresApproval};
    auto i = installer();
    // Must come before ensureRegistered, which builds the message. With the same requiresApproval
    // status and this call left out, the advice speaks of Low Power Mode instead, as in the table
    // above.
    i.setCountersReadable(false);
    const auto result = i.ensureRegistered();
    EXPECT_EQ(result.message.rfind("Install the privileged helper as root to measure each "
                                   "process's power (this kernel lets only root read the energy "
                                   "counters): sudo ",
                                   0),
              0u)
        << result.message;
}

TEST_F(InstallerTest, InstallCommandQuotesBundlePaths) {
    auto i = installer();
    const auto command = i.installCommand();
    EXPECT_NE(command.find("sudo install -D '" + folder_.file("out/Voltaro") +
                           "/bin/VoltaroDaemon' /opt/voltaro/bin/VoltaroDaemon"),
              std::string::npos)
        << command;
    EXPECT_NE(command.find("sudo systemctl enable --now 'com.voltaro.metricsd.socket'"),
              std::string::npos);

    // A single quote cannot be escaped inside single quotes in a shell, so the path closes the
    // quotes, adds \' and opens them again: it's becomes 'it'\''s'.
    StaticBundleInfo odd(nlohmann::json::object(), std::string("/opt/it's/share/voltaro/resources"),
                         true);
    MetricsDaemonInstaller quoted(odd, registration_, "/nonexistent");
    EXPECT_NE(quoted.installCommand().find("'/opt/it'\\''s/bin/VoltaroDaemon'"), std::string::npos);
}

// Any repair begins with the status: short of enabled it returns nothing, logs nothing and does
// not wait.
TEST_F(InstallerTest, RepairAppliesOnlyToAnEnabledRegistration) {
    registration_.statuses = {Status::requiresApproval};
    EXPECT_EQ(installer().repairEnabledHelperRegistration(), std::nullopt);
    EXPECT_TRUE(log_.lines().empty());
    EXPECT_TRUE(waits_.empty());
}

TEST_F(InstallerTest, RepairUnregistersWaitsAndRegistersAgain) {
    // The first status lets the repair start and the second is its outcome. The failed unregister
    // is only a warning: registering still happens once, after which the approval advice gains its
    // restart sentence.
    registration_.statuses = {Status::enabled, Status::requiresApproval};
    registration_.unregisterError =
        "The helper's systemd units can only be changed by an administrator.";
    const auto result = installer().repairEnabledHelperRegistration();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->state, State::requiresApproval);
    EXPECT_TRUE(result->message.ends_with(" Then restart the app.")) << result->message;
    EXPECT_EQ(log_.count("[WARN] [HelperInstaller] Unregister during repair failed: The helper's "
                         "systemd units can only be changed by an administrator."),
              1u);
    EXPECT_EQ(waits_, (std::vector<long long>{500, 2000}));
    EXPECT_EQ(registration_.registerCalls, 1);

    registration_ = FakeRegistration{};
    registration_.statuses = {Status::enabled};
    EXPECT_EQ(installer().repairEnabledHelperRegistration(),
              (MetricsDaemonInstallResult{State::enabled, "Privileged helper is enabled."}));
}

// Without helper.err the message ends at the plain failure. With it, the last line that is not
// blank is quoted: the empty line and the one of two spaces are skipped.
TEST_F(InstallerTest, FailedRepairQuotesTheHelpersLastErrorLine) {
    registration_.statuses = {Status::enabled, Status::notRegistered};
    auto withoutLog = installer().repairEnabledHelperRegistration();
    ASSERT_TRUE(withoutLog);
    EXPECT_EQ(*withoutLog,
              (MetricsDaemonInstallResult{State::registrationFailed,
                                          "Helper repair did not reach enabled state."}));

    std::ofstream(folder_.file("helper.err")) << "first\n  bind failed: address in use \n\n  \n";
    // The run before used up enabled and left notRegistered, with which the repair would return
    // nothing, so the script is set again.
    registration_.statuses = {Status::enabled, Status::notRegistered};
    const auto result = installer().repairEnabledHelperRegistration();
    ASSERT_TRUE(result);
    // The quoted line is not trimmed: three spaces follow the colon, one as separator and two from
    // the line itself, and its trailing space stays.
    EXPECT_EQ(result->message, "Helper repair did not reach enabled state. Last daemon log:   "
                               "bind failed: address in use ");

    // When registering itself throws, the error is the whole message; helper.err still exists here
    // but is not quoted.
    registration_.statuses = {Status::enabled};
    registration_.registerError = "systemd is not running on this machine.";
    const auto refused = installer().repairEnabledHelperRegistration();
    EXPECT_EQ(refused->message,
              "Helper re-registration failed: systemd is not running on this machine.");
    EXPECT_EQ(log_.count("[ERROR] [HelperInstaller] Re-register failed: systemd is not running "
                         "on this machine."),
              1u);
}

// The journal's last line that is not blank wins over helper.err. An empty journal and one that
// cannot be read (nullopt) both fall back to the file.
TEST_F(InstallerTest, TheRepairHintFollowsTheHelpersLogIntoTheJournal) {
    std::ofstream(folder_.file("helper.err")) << "an older unit's line\n";
    std::vector<std::string> askedUnits;
    const struct {
        const char* name;
        std::optional<std::string> journal;
        const char* hint;
    } cases[] = {
        {"the journal's last line", std::string("Starting\nsocket: permission denied\n\n"),
         " Last daemon log: socket: permission denied"},
        {"nothing in the journal", std::string(""), " Last daemon log: an older unit's line"},
        {"no journal to read", std::nullopt, " Last daemon log: an older unit's line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        registration_.statuses = {Status::enabled, Status::notRegistered};
        const auto result =
            installer(true, [&](const std::string& unit) -> std::optional<std::string> {
                askedUnits.push_back(unit);
                return c.journal;
            }).repairEnabledHelperRegistration();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->message,
                  std::string("Helper repair did not reach enabled state.") + c.hint);
    }
    // Three cases, three questions: each failed repair asks the journal once, for the service unit
    // and not the socket.
    EXPECT_EQ(askedUnits, std::vector<std::string>(3, "com.voltaro.metricsd.service"));
}

// Each text must match its enumerator's spelling exactly, so a changed string fails here even when
// the enumerators stay as they are.
TEST(InstallStateTest, CaseNames) {
    EXPECT_EQ(caseName(State::enabled), "enabled");
    EXPECT_EQ(caseName(State::requiresApproval), "requiresApproval");
    EXPECT_EQ(caseName(State::notPackaged), "notPackaged");
    EXPECT_EQ(caseName(State::missingPlist), "missingPlist");
    EXPECT_EQ(caseName(State::registrationFailed), "registrationFailed");
}

} // namespace
} // namespace voltaro
