/*
 * Runs the import on one thread and posts the completion callback to the main executor if rows
 * came in and no stop was requested.
 */
#include "ui/shell/history_import_task.h"

#include <utility>

namespace voltaro {

HistoryImportTask::HistoryImportTask(MainExecutor& main, Work work, std::function<void()> imported)
    : thread_([&main, work = std::move(work),
               imported = std::move(imported)](std::stop_token stop) mutable {
          if (work(stop) && !stop.stop_requested() && imported) {
              main.post(std::move(imported));
          }
      }) {}

HistoryImportTask::~HistoryImportTask() {
    // Requested before the join, which waits for the work to return.
    thread_.request_stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

} // namespace voltaro
