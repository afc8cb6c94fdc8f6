#include "ui/components/qt_main_executor.h"
#include "ui/shell/history_import_task.h"
#include "ui/shell/status_item.h"
#include "ui/support/ui_test_support.h"

#include <QCoreApplication>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

namespace voltaro {
namespace {

// An import that goes on until it is let go or asked to stop, as a long copy does.
struct BlockedImport {
    std::mutex mutex;
    std::condition_variable_any wake;
    bool released = false;
    std::atomic<bool> running{false};
    std::atomic<bool> sawStop{false};

    bool run(std::stop_token stop) {
        running = true;
        std::unique_lock lock(mutex);
        const bool letGo = wake.wait(lock, stop, [this] { return released; });
        sawStop = !letGo;
        return letGo;
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        wake.notify_all();
    }
};

// The icon is up and the event loop turns while an import is still running; the history is
// reloaded on the main thread once it ends.
TEST(HistoryImportTaskTest, TheIconShowsAndTheProgramRunsWhileTheImportGoesOn) {
    QtMainExecutor main;
    FallbackStatusWindow icon;
    icon.show();
    BlockedImport import;
    int reloads = 0;
    {
        HistoryImportTask task(
            main, [&](std::stop_token stop) { return import.run(std::move(stop)); },
            [&] { ++reloads; });
        ASSERT_TRUE(uitest::waitFor([&] { return import.running.load(); }));
        bool turned = false;
        main.post([&] { turned = true; });
        EXPECT_TRUE(uitest::waitFor([&] { return turned; }));
        EXPECT_TRUE(icon.window().isVisible());
        EXPECT_EQ(reloads, 0);

        import.release();
        EXPECT_TRUE(uitest::waitFor([&] { return reloads == 1; }));
    }
    EXPECT_FALSE(import.sawStop);
}

// Ending the program (SIGTERM ends the event loop, then the services go) stops the import
// between two batches instead of waiting for it, and nothing is reloaded.
TEST(HistoryImportTaskTest, EndingTheProgramStopsTheImport) {
    QtMainExecutor main;
    BlockedImport import;
    int reloads = 0;
    const auto start = std::chrono::steady_clock::now();
    {
        HistoryImportTask task(
            main, [&](std::stop_token stop) { return import.run(std::move(stop)); },
            [&] { ++reloads; });
        ASSERT_TRUE(uitest::waitFor([&] { return import.running.load(); }));
    }
    EXPECT_TRUE(import.sawStop);
    QCoreApplication::processEvents();
    EXPECT_EQ(reloads, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

} // namespace
} // namespace voltaro
