#include "platform/helper_registration.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace voltaro {
namespace {

namespace fs = std::filesystem;

constexpr const char* kService = "com.voltaro.metricsd";

class SystemdHelperRegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "voltaro-units-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
    }
    void TearDown() override { fs::remove_all(root_); }

    void touch(const std::string& relative) {
        fs::create_directories((root_ / relative).parent_path());
        std::ofstream(root_ / relative) << "[Unit]\n";
    }
    void link(const std::string& relative, const std::string& target) {
        fs::create_directories((root_ / relative).parent_path());
        fs::create_symlink(target, root_ / relative);
    }
    HelperRegistrationStatus status() const {
        return SystemdHelperRegistration(kService, root_.string()).status();
    }

    fs::path root_;
};

TEST_F(SystemdHelperRegistrationTest, StatusFollowsTheInstalledUnits) {
    // No systemd running: the service manager is not there.
    EXPECT_EQ(status(), HelperRegistrationStatus::notFound);
    fs::create_directories(root_ / "run/systemd/system");

    // Not installed: nothing here can install the units, so root as well as anyone else is
    // shown how (an attempt to register would only fail).
    EXPECT_EQ(status(), HelperRegistrationStatus::requiresApproval);

    // Installed but the socket not enabled: still not registered.
    touch("etc/systemd/system/com.voltaro.metricsd.socket");
    touch("usr/lib/systemd/system/com.voltaro.metricsd.service");
    EXPECT_EQ(status(), HelperRegistrationStatus::requiresApproval);

    // Enabled through a (dangling is fine) link in sockets.target.wants.
    link("etc/systemd/system/sockets.target.wants/com.voltaro.metricsd.socket",
         "/etc/systemd/system/com.voltaro.metricsd.socket");
    EXPECT_EQ(status(), HelperRegistrationStatus::enabled);

    // One unit missing is not installed.
    fs::remove(root_ / "usr/lib/systemd/system/com.voltaro.metricsd.service");
    EXPECT_EQ(status(), HelperRegistrationStatus::requiresApproval);
}

TEST_F(SystemdHelperRegistrationTest, RegisteringFromHereIsRefusedWithAReason) {
    SystemdHelperRegistration registration(kService, root_.string());
    try {
        registration.registerService();
        FAIL() << "registered";
    } catch (const HelperRegistrationError& e) {
        EXPECT_EQ(std::string(e.what()), "systemd is not running on this machine.");
    }
    fs::create_directories(root_ / "run/systemd/system");
    EXPECT_THROW(registration.registerService(), HelperRegistrationError);
    EXPECT_THROW(registration.unregisterService(), HelperRegistrationError);
}

} // namespace
} // namespace voltaro
