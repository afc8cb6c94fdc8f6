#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace voltaro {

using Task = std::function<void()>;

// Cancels a delayed task that has not run yet. Copies share the one task.
class DelayedTaskHandle {
public:
    DelayedTaskHandle() = default;
    explicit DelayedTaskHandle(std::shared_ptr<std::atomic<bool>> cancelled)
        : cancelled_(std::move(cancelled)) {}
    void cancel() const {
        if (cancelled_) {
            cancelled_->store(true);
        }
    }
    bool isCancelled() const { return cancelled_ && cancelled_->load(); }
    bool isValid() const { return static_cast<bool>(cancelled_); }

private:
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

// The main thread: the Qt event loop in the application, a ManualExecutor in tests.
class MainExecutor {
public:
    virtual ~MainExecutor() = default;
    virtual void post(Task task) = 0;
    virtual DelayedTaskHandle postDelayed(std::chrono::nanoseconds delay, Task task) = 0;
};

// One thread that runs posted tasks in FIFO order. The destructor runs what is queued, then joins.
class SerialExecutor {
public:
    SerialExecutor();
    ~SerialExecutor();
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    void post(Task task);
    // Blocks until every task posted before this call has run.
    void waitIdle();

private:
    void run();
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Task> queue_;
    bool stopping_ = false;
    bool running_ = false;
    std::thread thread_;
};

// A small pool for detached background work.
class BackgroundExecutor {
public:
    explicit BackgroundExecutor(std::size_t threadCount = 2);
    ~BackgroundExecutor();
    BackgroundExecutor(const BackgroundExecutor&) = delete;
    BackgroundExecutor& operator=(const BackgroundExecutor&) = delete;

    void post(Task task);
    void waitIdle();

private:
    // A waiting thread, woken by itself so the most recently idle one takes the next task.
    struct Waiter {
        std::condition_variable wake;
        bool woken = false;
    };
    void run();
    std::mutex mutex_;
    std::condition_variable idle_;
    std::deque<Task> queue_;
    // The threads waiting for work, the most recently idle last.
    std::vector<Waiter*> waiting_;
    std::size_t active_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// A main executor driven by hand with a virtual clock, for tests. Nothing runs until the test
// calls runPending() or advance(). Tasks may be posted from any thread.
class ManualExecutor final : public MainExecutor {
public:
    using Clock = std::chrono::steady_clock;

    void post(Task task) override;
    DelayedTaskHandle postDelayed(std::chrono::nanoseconds delay, Task task) override;

    // Runs every task that is due now, including ones they post; returns how many ran.
    std::size_t runPending();
    // Moves the virtual clock forward, running each delayed task at its due time in order.
    std::size_t advance(std::chrono::nanoseconds by);
    std::chrono::nanoseconds elapsed() const;
    std::size_t pendingCount() const;

private:
    struct Delayed {
        Task task;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };
    bool runOneDue();
    mutable std::mutex mutex_;
    std::deque<Task> ready_;
    std::multimap<std::pair<std::chrono::nanoseconds, std::uint64_t>, Delayed> delayed_;
    std::uint64_t sequence_ = 0;
    std::chrono::nanoseconds now_{0};
};

} // namespace voltaro
