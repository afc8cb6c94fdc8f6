// The view model's texts for the user speak of this platform, whatever the installer, the helper
// link or the terminator wrote: those details (socket paths, system errors) stay in the log.

#include "view_model_test_support.h"

namespace voltaro::testing {
namespace {

using UserTextsTest = ViewModelTest;

// What the layers below say, in the words they use for the log.
const std::string kRawLink =
    "XPC error: Unable to connect to /run/com.voltaro.metricsd.sock: No such file or directory";

void expectThisPlatformsWords(const std::string& text) {
    for (const char* word : {"Apple", "XPC", "System Settings", "menu bar", "Menu Bar",
                             "Login Items", "Background Items", "/run/", "errno"}) {
        EXPECT_EQ(text.find(word), std::string::npos) << "\"" << text << "\" says " << word;
    }
}

TEST_F(UserTextsTest, NoStatusOrErrorTextNamesTheOtherPlatformOrASocket) {
    std::vector<std::string> shown;
    const std::vector<MetricsDaemonInstallResult> registrations = {
        {MetricsDaemonInstallState::enabled, "Privileged helper is enabled."},
        {MetricsDaemonInstallState::requiresApproval,
         "Turn on Background Items in System Settings so readings work."},
        {MetricsDaemonInstallState::notPackaged,
         "Running without app bundle; helper registration skipped."},
        {MetricsDaemonInstallState::missingPlist, "Missing helper plist in app bundle: x.plist."},
        {MetricsDaemonInstallState::registrationFailed, "Helper registration failed: " + kRawLink},
    };
    for (const auto& registration : registrations) {
        for (const bool answers : {true, false}) {
            for (const bool servesUser : {true, false}) {
                sampling_ = std::make_shared<FakeSampling>(clock_);
                installer_ = std::make_shared<FakeInstaller>();
                installer_->registration = registration;
                installer_->repairs = {registration};
                installer_->errorLine = "Failed to read the platform profile.";
                helperServesUser_ = servesUser;
                sampling_->queueWakeResult(answers);
                sampling_->queueWakeResult(answers);
                sampling_->queueOutput(output({process(501, "worker", 1.0)}, 1.0));
                started();
                shown.push_back(vm().helperStatusMessage());

                // A low-power request the helper does not carry out.
                vm().setSystemLowPowerMode(true);
                drain();
                shown.push_back(vm().collectionErrorMessage().value_or(""));

                // Quitting processes that resist, in each way the layers below report it.
                for (const std::string& message :
                     {"pid 501: Unable to terminate process 501: Operation not permitted.. " +
                          kRawLink,
                      std::string("pid 501: Unable to terminate process 501: Operation not "
                                  "permitted.. Not authorized."),
                      std::string("pid 501: Unable to inspect process 501: Permission denied."),
                      std::string("Timed out waiting for the privileged helper."),
                      std::string("The connection to the helper was closed.")}) {
                    sampling_->setTerminateResult({false, message});
                    vm().terminateProcess(process(501, "worker", 1.0), {});
                    drain();
                    shown.push_back(vm().collectionErrorMessage().value_or(""));
                }
            }
        }
    }
    for (const auto& text : shown) {
        expectThisPlatformsWords(text);
        EXPECT_EQ(text.find(".."), std::string::npos) << text;
    }
}

} // namespace
} // namespace voltaro::testing
