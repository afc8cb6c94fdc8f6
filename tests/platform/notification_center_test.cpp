/*
 * Checks delivery by name, and that connections can end at awkward moments: inside their own
 * callback, after the center is gone, and while other threads post. Delivery is synchronous, so
 * the tests look at their results right after post() returns.
 */
#include "platform/notification_center.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace voltaro {
namespace {

TEST(NotificationCenterTest, DeliversToObserversOfTheNameInOrder) {
    NotificationCenter center;
    std::vector<std::string> calls;
    auto a = center.observe(
        "A", [&](const Notification& n) { calls.push_back("a1:" + n.userInfo.at("line")); });
    auto b = center.observe("A", [&](const Notification&) { calls.push_back("a2"); });
    auto other = center.observe("B", [&](const Notification&) { calls.push_back("b"); });

    center.post("A", {{"line", "x\n"}});
    EXPECT_EQ(calls, (std::vector<std::string>{"a1:x\n", "a2"}));

    calls.clear();
    // Has to come before the next post, which carries no userInfo: the first observer looks up
    // "line" with at() and would throw.
    a.reset();
    center.post("A");
    center.post("nobody listens");
    EXPECT_EQ(calls, (std::vector<std::string>{"a2"}));
}

TEST(NotificationCenterTest, ObserverMayDisconnectItselfAndPostAgain) {
    NotificationCenter center;
    int selfCalls = 0;
    int nestedCalls = 0;
    // Declared before it is assigned so that the callback can capture it by reference and reset
    // it.
    ScopedConnection self;
    self = center.observe("A", [&](const Notification&) {
        ++selfCalls;
        self.reset();
        // Runs after the observer has disconnected itself, so its captures must outlive the reset.
        // Posting from within a callback also means the center cannot hold a plain mutex during
        // delivery.
        center.post("B");
    });
    auto nested = center.observe("B", [&](const Notification&) { ++nestedCalls; });
    center.post("A");
    center.post("A");
    EXPECT_EQ(selfCalls, 1);
    EXPECT_EQ(nestedCalls, 1);
}

TEST(NotificationCenterTest, ConnectionOutlivingTheCentreIsSafe) {
    // Declared outside the block so that the center is destroyed first.
    ScopedConnection connection;
    {
        NotificationCenter center;
        connection = center.observe("A", [](const Notification&) {});
    }
    connection.reset();
    SUCCEED();
}

TEST(NotificationCenterTest, ConcurrentPostsAndObserversAreSafe) {
    NotificationCenter center;
    std::atomic<int> seen{0};
    auto keep = center.observe("tick", [&](const Notification&) { seen.fetch_add(1); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // Observers come and go in each round, so the list changes while other threads
                // deliver from it.
                auto temp = center.observe("tick", [](const Notification&) {});
                center.post("tick");
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // 4 threads with 200 posts each, and every post reaches the lasting observer once.
    EXPECT_EQ(seen.load(), 800);
}

} // namespace
} // namespace voltaro
