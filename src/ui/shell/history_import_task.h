#pragma once

#include "core/executors.h"

#include <functional>
#include <stop_token>
#include <thread>

namespace voltaro {

// Runs the one-time import of an earlier history on a thread of its own, so the program is up
// (its icon shown, its single-instance guard answering) while the rows come in. `work` returns
// whether rows were brought in; `imported` then runs on the main thread. The destructor asks
// `work` to stop (it looks between batches) and waits for it, so ending the program never waits
// for a whole copy.
class HistoryImportTask {
public:
    using Work = std::function<bool(std::stop_token)>;

    HistoryImportTask(MainExecutor& main, Work work, std::function<void()> imported);
    ~HistoryImportTask();
    HistoryImportTask(const HistoryImportTask&) = delete;
    HistoryImportTask& operator=(const HistoryImportTask&) = delete;

private:
    std::jthread thread_;
};

} // namespace voltaro
