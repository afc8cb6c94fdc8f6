/*
 * Runs posted closures on one worker thread, on a pool, or by hand against a virtual clock. In the
 * two threaded executors post() queues under the mutex and wakes a worker, and run() pops a task
 * and calls it with the mutex released, so a task may itself post. Their destructors set stopping_
 * and join, and the workers leave only once the queue is empty. ManualExecutor starts no thread:
 * runOneDue() picks the next task, and runPending() and advance() repeat it on the caller's
 * thread.
 */
#include "core/executors.h"

namespace voltaro {

// thread_ is declared last in the class, so the mutex, the condition variables and the queue
// already exist when run() starts using them.
SerialExecutor::SerialExecutor() : thread_([this] { run(); }) {}

SerialExecutor::~SerialExecutor() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void SerialExecutor::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void SerialExecutor::waitIdle() {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough, because run() pops a task before calling it; running_ covers
    // that span. A task must not call this on its own executor, since it would wait for itself.
    idle_.wait(lock, [this] { return queue_.empty() && !running_; });
}

void SerialExecutor::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // The queue is tested rather than stopping_, so tasks still queued at destruction run
        // before the thread ends.
        if (queue_.empty()) {
            return; // stopping and drained
        }
        Task task = std::move(queue_.front());
        queue_.pop_front();
        running_ = true;
        lock.unlock();
        task();
        lock.lock();
        running_ = false;
        if (queue_.empty()) {
            idle_.notify_all();
        }
    }
}

BackgroundExecutor::BackgroundExecutor(std::size_t threadCount) {
    if (threadCount == 0) {
        threadCount = 1;
    }
    threads_.reserve(threadCount);
    for (std::size_t i = 0; i < threadCount; ++i) {
        threads_.emplace_back([this] { run(); });
    }
    // Ready when every thread waits: the first tasks then go where later ones will.
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return waiting_.size() == threadCount; });
}

BackgroundExecutor::~BackgroundExecutor() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Only idle threads need a wake-up; a busy one sees stopping_ when it next finds the queue
        // empty.
        for (Waiter* waiter : waiting_) {
            waiter->woken = true;
            waiter->wake.notify_one();
        }
        waiting_.clear();
    }
    for (auto& t : threads_) {
        t.join();
    }
}

void BackgroundExecutor::post(Task task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    // The thread that went idle last: its caches still hold what the previous task touched, where
    // waking the longest idle one would move each cycle's work to a cold processor.
    if (!waiting_.empty()) {
        // Taking the waiter off the list makes a second post wake a different thread. With no
        // waiter the task stays queued until a busy thread comes back for it.
        Waiter* waiter = waiting_.back();
        waiting_.pop_back();
        waiter->woken = true;
        waiter->wake.notify_one();
    }
}

void BackgroundExecutor::waitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && active_ == 0; });
}

void BackgroundExecutor::run() {
    Waiter self;
    std::unique_lock lock(mutex_);
    // Under the lock until the wait below: the constructor sees this thread waiting.
    idle_.notify_all();
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) {
                return;
            }
            // Reset before registering, under the lock, so a wake-up cannot be lost. The pointer
            // to this stack object stays valid because whoever sets woken also removes it from
            // waiting_, and run() returns only after that.
            self.woken = false;
            waiting_.push_back(&self);
            self.wake.wait(lock, [&self] { return self.woken; });
            // Looks at the queue again, as a busy thread may already have taken the task this
            // wake-up was for.
            continue;
        }
        Task task = std::move(queue_.front());
        queue_.pop_front();
        ++active_;
        lock.unlock();
        task();
        lock.lock();
        --active_;
        if (queue_.empty() && active_ == 0) {
            idle_.notify_all();
        }
    }
}

void ManualExecutor::post(Task task) {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(task));
}

DelayedTaskHandle ManualExecutor::postDelayed(std::chrono::nanoseconds delay, Task task) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    if (delay < std::chrono::nanoseconds::zero()) {
        delay = std::chrono::nanoseconds::zero();
    }
    std::lock_guard lock(mutex_);
    // The sequence number breaks ties: two tasks due at 5 ms get keys (5 ms, 0) and (5 ms, 1) and
    // run in posting order.
    delayed_.emplace(std::make_pair(now_ + delay, sequence_++),
                     Delayed{std::move(task), cancelled});
    return DelayedTaskHandle(cancelled);
}

bool ManualExecutor::runOneDue() {
    Task task;
    {
        std::lock_guard lock(mutex_);
        if (!ready_.empty()) {
            task = std::move(ready_.front());
            ready_.pop_front();
        } else {
            // Reached only when no ready task is left. Cancelled entries are dropped here without
            // being run or counted.
            while (!delayed_.empty() && delayed_.begin()->first.first <= now_) {
                auto node = delayed_.extract(delayed_.begin());
                if (!node.mapped().cancelled->load()) {
                    task = std::move(node.mapped().task);
                    break;
                }
            }
            if (!task) {
                return false;
            }
        }
    }
    task();
    return true;
}

std::size_t ManualExecutor::runPending() {
    std::size_t count = 0;
    while (runOneDue()) {
        ++count;
    }
    return count;
}

// Steps the clock from one due time to the next, so a task sees its own due time in elapsed().
// With tasks due at 10 ms and 30 ms, advance(20 ms) from 0 runs the first at 10, stops at 20 and
// leaves the second.
std::size_t ManualExecutor::advance(std::chrono::nanoseconds by) {
    std::size_t count = runPending();
    const auto target = [&] {
        std::lock_guard lock(mutex_);
        return now_ + by;
    }();
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (delayed_.empty() || delayed_.begin()->first.first > target) {
                now_ = target;
                break;
            }
            now_ = std::max(now_, delayed_.begin()->first.first);
        }
        count += runPending();
    }
    // Picks up tasks other threads posted after the last runPending() in the loop.
    count += runPending();
    return count;
}

std::chrono::nanoseconds ManualExecutor::elapsed() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::size_t ManualExecutor::pendingCount() const {
    std::lock_guard lock(mutex_);
    std::size_t n = ready_.size();
    for (const auto& [key, d] : delayed_) {
        // A cancelled task stays in the map until its due time is reached, so it has to be skipped
        // here.
        if (!d.cancelled->load()) {
            ++n;
        }
    }
    return n;
}

} // namespace voltaro
