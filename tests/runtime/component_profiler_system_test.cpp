// The profiler over the real platform services: the trace file opener and thread identity.
#include "runtime/component_profiler.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace voltaro {
namespace {

namespace fs = std::filesystem;

class ComponentProfilerPlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so it needs this writable string; afterwards
        // templ holds the name of the new folder, unique to this test.
        std::string templ = (fs::temp_directory_path() / "voltaro-trace-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override { fs::remove_all(dir_); }
    static std::string readFile(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir_;
};

// The file starts with content and mode 0644 because a mode passed to open applies only when the
// file is created. An existing trace must therefore be both emptied and narrowed to 0600.
TEST_F(ComponentProfilerPlatformTest, TraceOpenerEmptiesAndMakesThePrivateFile) {
    const auto path = dir_ / "sub" / "trace.jsonl";
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "old";
    ::chmod(path.c_str(), 0644);

    auto fd = ComponentProfiler::systemServices().openTraceFile(path.string());
    ASSERT_TRUE(fd);
    struct stat st {};
    // Looks at the descriptor rather than the path, so the checks concern the very file that was
    // opened.
    ASSERT_EQ(::fstat(fd->get(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);

    // Missing parent folders are made.
    EXPECT_TRUE(ComponentProfiler::systemServices().openTraceFile((dir_ / "a/b/t.jsonl").string()));
}

// Opening through the link with truncation would empty the victim, so the link itself has to be
// refused before anything is written.
TEST_F(ComponentProfilerPlatformTest, TraceOpenerRefusesALinkAndLeavesItsTarget) {
    const auto victim = dir_ / "victim";
    std::ofstream(victim) << "precious";
    fs::create_symlink(victim, dir_ / "trace.jsonl");
    EXPECT_FALSE(
        ComponentProfiler::systemServices().openTraceFile((dir_ / "trace.jsonl").string()));
    EXPECT_EQ(readFile(victim), "precious");
}

TEST_F(ComponentProfilerPlatformTest, TraceOpenerRefusesAHardLinkAndLeavesItsOtherName) {
    // Our own file under a second name: emptying the trace would empty it.
    const auto victim = dir_ / "victim";
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the opener runs.
    std::ofstream(victim) << "precious";
    fs::create_hard_link(victim, dir_ / "trace.jsonl");
    EXPECT_FALSE(
        ComponentProfiler::systemServices().openTraceFile((dir_ / "trace.jsonl").string()));
    EXPECT_EQ(readFile(victim), "precious");
}

TEST_F(ComponentProfilerPlatformTest, TraceOpenerRefusesAnotherUsersFileEvenAsRoot) {
    const auto path = dir_ / "trace.jsonl";
    std::ofstream(path) << "someone else's";
    ::chmod(path.c_str(), 0666);
    // Only root can hand a file to another user; root is also the case fchmod would not catch.
    if (::geteuid() != 0 || ::chown(path.c_str(), 65534, 65534) != 0) {
        GTEST_SKIP() << "needs root to make a file owned by another user";
    }
    // The refusal has to come before any change: the checks below want both the text and the 0666
    // mode as they were. As root, opening, emptying and changing the mode would all be permitted,
    // so ownership must be compared explicitly.
    EXPECT_FALSE(ComponentProfiler::systemServices().openTraceFile(path.string()));
    EXPECT_EQ(readFile(path), "someone else's");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(ComponentProfilerPlatformTest, RecordsRealThreadLabels) {
    const auto path = (dir_ / "trace.jsonl").string();
    // With a threshold of 24 and an interval of 3600 seconds, two records trigger no write by
    // themselves; the flush below puts them in the file.
    ComponentProfiler profiler(BenchmarkProcessKind::daemon, "VoltaroDaemon", path, 3600, 24, true,
                               ComponentProfiler::systemServices());
    profiler.recordInstant("daemon.sample.run", std::nullopt, "c");
    // Joining before the flush fixes the order: the main thread's record is line one and the
    // worker's is line two.
    std::thread([&] { profiler.recordInstant("daemon.sample.run", std::nullopt, "c"); }).join();
    profiler.flush();

    std::ifstream in(path);
    std::string main, worker;
    std::getline(in, main);
    std::getline(in, worker);
    const auto first = fromJson<ComponentProfileEvent>(nlohmann::json::parse(main));
    const auto second = fromJson<ComponentProfileEvent>(nlohmann::json::parse(worker));
    EXPECT_EQ(first.threadLabel, "main");
    EXPECT_EQ(first.pid, process_identity::processID());
    EXPECT_EQ(first.processKind, BenchmarkProcessKind::daemon);
    // rfind with position 0 matches only at the start, so this is a prefix test. The next check
    // rules out a zero id, which would mean that no real thread identity was found.
    EXPECT_EQ(second.threadLabel.rfind("thread-", 0), 0u);
    EXPECT_NE(second.threadLabel, "thread-0");
}

TEST(CurrentProcessKindTest, TestProgramIsAnApp) {
    EXPECT_EQ(currentBenchmarkProcessKind(), BenchmarkProcessKind::app);
}

} // namespace
} // namespace voltaro
