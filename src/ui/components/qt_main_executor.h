#pragma once

#include "core/executors.h"

#include <QObject>

namespace voltaro {

// The main executor of the application: tasks run on the Qt event loop of the thread that made
// it (the GUI thread). post and postDelayed may be called from any thread; a task posted after
// the executor is destroyed never runs.
class QtMainExecutor final : public QObject, public MainExecutor {
    Q_OBJECT

public:
    explicit QtMainExecutor(QObject* parent = nullptr);

    void post(Task task) override;
    DelayedTaskHandle postDelayed(std::chrono::nanoseconds delay, Task task) override;
};

} // namespace voltaro
