#include "core/executors.h"
#include "core/signal.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace voltaro {
namespace {

using namespace std::chrono_literals;

TEST(ManualExecutor, RunsDelayedTasksInDueOrderAndHonoursCancel) {
    ManualExecutor ex;
    std::vector<std::string> log;
    ex.postDelayed(20ms, [&] { log.push_back("b"); });
    auto handle = ex.postDelayed(15ms, [&] { log.push_back("cancelled"); });
    ex.postDelayed(10ms, [&] {
        log.push_back("a");
        ex.postDelayed(5ms, [&] { log.push_back("a+5"); });
    });
    ex.post([&] { log.push_back("now"); });
    handle.cancel();
    EXPECT_EQ(ex.advance(9ms), 1u);
    EXPECT_EQ(ex.advance(30ms), 3u);
    EXPECT_EQ(log, (std::vector<std::string>{"now", "a", "a+5", "b"}));
    EXPECT_EQ(ex.elapsed(), 39ms);
    EXPECT_EQ(ex.pendingCount(), 0u);
}

TEST(SerialExecutor, RunsInPostingOrder) {
    std::vector<int> seen;
    {
        SerialExecutor ex;
        for (int i = 0; i < 100; ++i) {
            ex.post([&seen, i] { seen.push_back(i); });
        }
        ex.waitIdle();
        EXPECT_EQ(seen.size(), 100u);
    }
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(seen[static_cast<size_t>(i)], i);
    }
}

TEST(BackgroundExecutor, RunsEveryTask) {
    std::atomic<int> count{0};
    BackgroundExecutor ex(3);
    for (int i = 0; i < 50; ++i) {
        ex.post([&] { count.fetch_add(1); });
    }
    ex.waitIdle();
    EXPECT_EQ(count.load(), 50);
}

// One task after another on an idle pool: each goes to the thread that finished the last, whose
// caches still hold its data, instead of rotating through the pool.
TEST(BackgroundExecutor, HandsEachTaskToTheThreadIdleTheShortestTime) {
    BackgroundExecutor ex(4);
    std::set<std::thread::id> threads;
    for (int i = 0; i < 20; ++i) {
        ex.post([&] { threads.insert(std::this_thread::get_id()); });
        ex.waitIdle();
    }
    EXPECT_EQ(threads.size(), 1u);

    // Tasks that overlap still run side by side.
    std::atomic<int> started{0};
    std::atomic<bool> release{false};
    for (int i = 0; i < 3; ++i) {
        ex.post([&] {
            started.fetch_add(1);
            while (!release.load()) {
                std::this_thread::yield();
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (started.load() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(started.load(), 3);
    release = true;
    ex.waitIdle();
}

TEST(Signal, ScopedConnectionDisconnects) {
    Signal<int> signal;
    int total = 0;
    {
        auto c = signal.connect([&](int v) { total += v; });
        signal.emit(2);
        EXPECT_EQ(signal.connectionCount(), 1u);
    }
    signal.emit(5);
    EXPECT_EQ(total, 2);
    EXPECT_EQ(signal.connectionCount(), 0u);
}

TEST(Signal, SlotMayDisconnectAnotherDuringEmit) {
    Signal<> signal;
    int secondCalls = 0;
    ScopedConnection second;
    auto first = signal.connect([&] { second.reset(); });
    second = signal.connect([&] { ++secondCalls; });
    signal.emit();
    EXPECT_EQ(secondCalls, 0);
}

} // namespace
} // namespace voltaro
