/*
 * Checks how a process names itself and labels its threads. The name lookup accepts a proc-style
 * directory, so the first test builds a small one and removes its sources one by one to walk
 * through the fallbacks. The other tests compare labels seen on the test's own thread with those
 * seen on a short-lived worker.
 */
#include "platform/process_identity.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace voltaro {
namespace {

namespace fs = std::filesystem;

TEST(ProcessIdentityTest, NameComesFromTheExecutableThenComm) {
    std::string templ = (fs::temp_directory_path() / "voltaro-proc-XXXXXX").string();
    // mkdtemp fills in the X's in place, so root can be built from templ only after this call.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    const fs::path root(templ);
    fs::create_directories(root / "self");

    // comm is cut at 15 bytes; the executable keeps the whole name.
    std::ofstream(root / "self" / "comm") << "VoltaroDaemonHe\n";
    fs::create_symlink("/opt/voltaro/bin/VoltaroDaemonHelper", root / "self" / "exe");
    EXPECT_EQ(process_identity::processName(root.string()), "VoltaroDaemonHelper");

    // A program whose file an upgrade replaced keeps its name.
    fs::remove(root / "self" / "exe");
    fs::create_symlink("/opt/voltaro/bin/VoltaroDaemon (deleted)", root / "self" / "exe");
    EXPECT_EQ(process_identity::processName(root.string()), "VoltaroDaemon");

    // Without the exe link the name falls back to comm, less its trailing newline.
    fs::remove(root / "self" / "exe");
    EXPECT_EQ(process_identity::processName(root.string()), "VoltaroDaemonHe");

    fs::remove(root / "self" / "comm");
    EXPECT_EQ(process_identity::processName(root.string()), "unknown");
    fs::remove_all(root);

    // With no argument the running process is named, so this holds only while the test binary is
    // called platform_tests.
    EXPECT_EQ(process_identity::processName(), "platform_tests");
}

TEST(ProcessIdentityTest, MainAndWorkerThreadsAreLabelled) {
    EXPECT_EQ(process_identity::processID(), static_cast<std::int32_t>(::getpid()));
    // gtest runs tests on the process's first thread.
    EXPECT_TRUE(process_identity::isMainThread());
    EXPECT_EQ(process_identity::threadLabel(), "main");

    std::string workerLabel;
    // Starts as true so that the check below fails unless the worker overwrites it.
    bool workerIsMain = true;
    std::thread([&] {
        workerIsMain = process_identity::isMainThread();
        workerLabel = process_identity::threadLabel();
    }).join();
    EXPECT_FALSE(workerIsMain);
    // Searching backwards from position 0 can match only at the start, making this a prefix test.
    EXPECT_EQ(workerLabel.rfind("thread-", 0), 0u);
    EXPECT_NE(workerLabel, "thread-0");
}

TEST(ProcessIdentityTest, QueueLabelIsPerThread) {
    process_identity::setCurrentQueueLabel("writer");
    // A non-empty start value proves that the empty label came from the worker.
    std::string other = "unset";
    std::thread([&] { other = process_identity::currentQueueLabel(); }).join();
    EXPECT_EQ(process_identity::currentQueueLabel(), "writer");
    EXPECT_EQ(other, "");
    // The label belongs to the thread, which later tests share, so it is cleared here.
    process_identity::setCurrentQueueLabel("");
}

} // namespace
} // namespace voltaro
