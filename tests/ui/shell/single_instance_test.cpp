#include "ui/shell/single_instance.h"

#include "ipc/log_capture.h"
#include "support/other_user.h"
#include "ui/support/ui_test_support.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <future>
#include <map>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace voltaro {
namespace {

TEST(SingleInstanceTest, NamedByUserAndDisplay) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{{"DISPLAY", ":0"}}, "voltaro-1000-x:0"},
        {{{"DISPLAY", ":1.0"}}, "voltaro-1000-x:1.0"},
        {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, "voltaro-1000-wayland-wayland-0"},
        {{{"DISPLAY", "host/../x y"}}, "voltaro-1000-xhost_.._x_y"},
        {{}, "voltaro-1000-none"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SingleInstance::socketName(MapEnvironment(c.env), 1000), c.expected);
    }
}

// A unique name per test run, so parallel runs and a desktop session never meet.
std::string testName(const char* what) {
    return "voltaro-test-" + std::to_string(::getpid()) + "-" + what;
}

TEST(SingleInstanceTest, ALaterStartHandsOverToTheFirstAndEnds) {
    testing::LogCapture log;
    const std::string name = testName("handover");
    SingleInstance first(name);
    ASSERT_EQ(first.claim(), SingleInstance::Outcome::first);
    int activations = 0;
    first.listen([&] { ++activations; });

    for (int start = 1; start <= 2; ++start) {
        // The later start blocks until the first answers, so it runs beside this event loop.
        auto later = std::async(std::launch::async, [&] { return SingleInstance(name).claim(); });
        ASSERT_TRUE(uitest::waitFor(
            [&] { return later.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            60000));
        EXPECT_EQ(later.get(), SingleInstance::Outcome::handedOver);
        EXPECT_EQ(activations, start);
    }
}

TEST(SingleInstanceTest, TheNameIsFreeAgainWhenTheFirstEnds) {
    const std::string name = testName("free");
    {
        SingleInstance first(name);
        ASSERT_EQ(first.claim(), SingleInstance::Outcome::first);
    }
    SingleInstance next(name);
    EXPECT_EQ(next.claim(), SingleInstance::Outcome::first);
}

// Another user can neither make this program show itself nor keep it from starting by holding
// the name first.
TEST(SingleInstanceTest, AnotherUserIsNeitherHeardNorObeyed) {
    testing::LogCapture log;
    const std::string name = testName("other-user");
    SingleInstance first(name);
    ASSERT_EQ(first.claim(), SingleInstance::Outcome::first);
    int activations = 0;
    first.listen([&] { ++activations; });
    const auto asked = testing::runAsOtherUser(testing::kNobody, [&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        const auto length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            return 1;
        }
        return ::write(fd, "activate\n", 9) == 9 ? 0 : 2;
    });
    if (!asked) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    EXPECT_EQ(*asked, 0);
    EXPECT_TRUE(uitest::waitFor(
        [&] {
            return !log.matching("[WARN] [SingleInstance] Ignored a request from another user")
                        .empty();
        },
        60000));
    EXPECT_EQ(activations, 0);

    // The other user holds a name first: this user's start runs anyway.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const std::string squatted = testName("squatted");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(testing::kNobody) != 0 ||
            ::setuid(testing::kNobody) != 0) {
            ::_exit(1);
        }
        SingleInstance holder(squatted);
        const bool held = holder.claim() == SingleInstance::Outcome::first;
        char byte = held ? 1 : 0;
        [[maybe_unused]] auto w = ::write(ready[1], &byte, 1);
        [[maybe_unused]] auto r = ::read(release[0], &byte, 1);
        ::_exit(0);
    }
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    EXPECT_EQ(held, 1);
    SingleInstance mine(squatted);
    EXPECT_EQ(mine.claim(), SingleInstance::Outcome::unclaimed);
    const char byte = 0;
    ASSERT_EQ(::write(release[1], &byte, 1), 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (const int fd : {ready[0], ready[1], release[0], release[1]}) {
        ::close(fd);
    }
}

} // namespace
} // namespace voltaro
