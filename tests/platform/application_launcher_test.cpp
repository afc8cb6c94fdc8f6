/*
 * Checks the launcher against the running system: the path it reports for this process, and real
 * launches that succeed or fail.
 */
#include "platform/application_launcher.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

namespace voltaro {
namespace {

TEST(ApplicationLauncherTest, CurrentExecutableIsThisTestProgram) {
    const auto path = ApplicationLauncher::currentExecutablePath();
    ASSERT_TRUE(path);
    // Renaming the test binary breaks this, unless its directory still contains the text.
    EXPECT_NE(path->find("platform_tests"), std::string::npos);
}

TEST(ApplicationLauncherTest, LaunchReportsWhetherTheProgramStarted) {
    EXPECT_EQ(ApplicationLauncher::launchDetached("/bin/true"), std::nullopt);
    int status = 0;
    // No pid is returned, so -1 waits for whichever child ends first.
    EXPECT_GT(::waitpid(-1, &status, 0), 0); // the started program ran and ended
    const auto failure = ApplicationLauncher::launchDetached("/nonexistent/voltaro-program");
    ASSERT_TRUE(failure);
    EXPECT_FALSE(failure->empty());
}

} // namespace
} // namespace voltaro
