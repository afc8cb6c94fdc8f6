/*
 * Runs tasks on the executor's own thread, either queued at once or after a delay. This object is
 * the receiver in both cases, so what is still waiting goes with it. A delayed task and its
 * returned handle share one flag, read just before the task would run.
 */
#include "ui/components/qt_main_executor.h"

#include <QThread>
#include <QTimer>

#include <atomic>
#include <limits>
#include <memory>

namespace voltaro {

QtMainExecutor::QtMainExecutor(QObject* parent) : QObject(parent) {}

void QtMainExecutor::post(Task task) {
    QMetaObject::invokeMethod(
        this, [task = std::move(task)] { task(); }, Qt::QueuedConnection);
}

DelayedTaskHandle QtMainExecutor::postDelayed(std::chrono::nanoseconds delay, Task task) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // Whole milliseconds, rounded up, held to what a timer takes.
    constexpr std::int64_t longest = std::numeric_limits<int>::max();
    const std::int64_t ns = delay.count() > 0 ? delay.count() : 0;
    // Rounding up keeps a task from firing early: 1 ns waits 1 ms, and 1,500,000 ns waits 2 ms.
    const std::int64_t ms = ns / 1'000'000 + (ns % 1'000'000 != 0 ? 1 : 0);
    const int timeout = static_cast<int>(ms < longest ? ms : longest);
    auto arm = [this, timeout, cancelled, task = std::move(task)]() mutable {
        QTimer::singleShot(timeout, Qt::PreciseTimer, this, [cancelled, task = std::move(task)] {
            if (!cancelled->load()) {
                task();
            }
        });
    };
    if (QThread::currentThread() == thread()) {
        arm();
    } else {
        QMetaObject::invokeMethod(this, std::move(arm), Qt::QueuedConnection);
    }
    return DelayedTaskHandle(cancelled);
}

} // namespace voltaro
