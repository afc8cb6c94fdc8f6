// The runtime log over the real platform services: shared file, notification centre, facade.
#include "runtime/runtime_log.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace voltaro {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary directory, an environment and bundle with nothing set, and a
// list that collects the stderr lines.
class RuntimeLogPlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, so it needs a mutable buffer, and dir_ is
        // taken from that buffer afterwards.
        std::string templ = (fs::temp_directory_path() / "voltaro-runtime-log-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override {
        // The installed services point at environment_, bundle_ and this, so the facade has to
        // drop them before the fixture is destroyed.
        RuntimeLog::resetForTesting();
        fs::remove_all(dir_);
    }

    // System services, but over a temporary shared folder and without syslog and stderr noise.
    RuntimeLogServices servicesInTemporaryFolder(const SharedDataFolder& folder) {
        // Starting from the real services keeps what is not replaced below. Notification posting
        // is one such part, which lets the tests observe the real NotificationCenter.
        RuntimeLogServices services = RuntimeLog::systemServices();
        services.environment = &environment_;
        services.bundle = &bundle_;
        services.systemLog = nullptr;
        services.standardError = [this](std::string_view line) { stderrLines_.emplace_back(line); };
        services.sharedLogPath = folder.filePath(RuntimeLog::sharedLogFileName);
        services.appendToSharedFile = RuntimeLog::sharedFileAppender(folder);
        return services;
    }

    // A file that cannot be opened reads as an empty string, so callers compare against content
    // they expect to find.
    static std::string readFile(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir_;
    MapEnvironment environment_;
    StaticBundleInfo bundle_;
    std::vector<std::string> stderrLines_;
};

TEST_F(RuntimeLogPlatformTest, SystemServicesUseTheSharedFolderAndPrefix) {
    const RuntimeLogServices services = RuntimeLog::systemServices();
    // The user's own folder, never one every user writes to.
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    const char* state = std::getenv("XDG_STATE_HOME");
    // XDG_STATE_HOME counts only when it is an absolute path; unset, empty or relative values fall
    // back to HOME. With HOME=/home/u and no override the log is
    // /home/u/.local/state/Voltaro/runtime.log.
    const std::string root = state && state[0] == '/' ? std::string(state) : home + "/.local/state";
    EXPECT_EQ(services.sharedLogPath, (fs::path(root) / "Voltaro" / "runtime.log").string());
    EXPECT_EQ(services.subsystem, AppConfiguration::bundleIdentifierPrefix() + ".runtime");
    EXPECT_NE(services.environment, nullptr);
    EXPECT_NE(services.systemLog, nullptr);
}

TEST_F(RuntimeLogPlatformTest, FacadeAppendsToTheSharedFileAndBroadcasts) {
    // Neither parent directory exists yet, so the first append has to create the whole chain.
    const SharedDataFolder folder((dir_ / "missing" / "parents").string());
    RuntimeLog::replaceServicesForTesting(servicesInTemporaryFolder(folder));

    // Declared before observation, so it is destroyed after it; the callback holds a reference to
    // this vector.
    std::vector<Notification> received;
    auto observation = NotificationCenter::defaultCenter().observe(
        std::string(RuntimeLog::runtimeLogDidWrite),
        [&](const Notification& n) { received.push_back(n); });

    // With nothing configured the minimum level is warn, so the info line is dropped. Broadcasting
    // is switched on after the first line, so two lines are written and just the last one is
    // posted.
    RuntimeLog::warn("Store", "first");
    RuntimeLog::info("Store", "below the default level");
    RuntimeLog::setNotificationBroadcastEnabled(true);
    RuntimeLog::error("Store", "second\nspans two lines");

    const std::string content = readFile(folder.filePath("runtime.log"));
    // The comparison is exact: any permission bit for group or others on the file, or on its
    // folder below, fails the test.
    EXPECT_EQ(fs::status(folder.filePath("runtime.log")).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(folder.path()).permissions(), fs::perms::owner_all);
    EXPECT_NE(content.find("] [WARN] [Store] first\n"), std::string::npos);
    EXPECT_EQ(content.find("below the default level"), std::string::npos);
    // A newline inside a message is kept as it is, so one record can cover two physical lines.
    EXPECT_NE(content.find("] [ERROR] [Store] second\nspans two lines\n"), std::string::npos);
    EXPECT_EQ(stderrLines_.size(), 2u);

    ASSERT_EQ(received.size(), 1u);
    const std::string& line = received[0].userInfo.at("line");
    EXPECT_EQ(line, stderrLines_[1]);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(RuntimeLog::sharedLogPath(), folder.filePath("runtime.log"));
}

TEST_F(RuntimeLogPlatformTest, PlantedLinkIsRefusedButOtherSinksStillGetTheLine) {
    const SharedDataFolder folder(dir_.string());
    // Opening creates the folder, which must exist before a link can be placed in it.
    ASSERT_TRUE(folder.open().has_value());
    const fs::path target = dir_ / "victim";
    std::ofstream(target) << "untouched";
    fs::create_symlink(target, folder.filePath("runtime.log"));

    RuntimeLog::replaceServicesForTesting(servicesInTemporaryFolder(folder));
    RuntimeLog::setNotificationBroadcastEnabled(true);
    int notifications = 0;
    auto observation = NotificationCenter::defaultCenter().observe(
        std::string(RuntimeLog::runtimeLogDidWrite), [&](const Notification&) { ++notifications; });

    // Two lines show that a refused file stops neither the other sinks nor the lines that follow.
    RuntimeLog::error("Sec", "one");
    RuntimeLog::error("Sec", "two");
    EXPECT_EQ(readFile(target), "untouched");
    EXPECT_EQ(stderrLines_.size(), 2u);
    EXPECT_EQ(notifications, 2);
}

TEST_F(RuntimeLogPlatformTest, PlantedLinksAreReportedOnceAndNeverFollowed) {
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::create_directory(elsewhere);
    fs::create_directory(dir_ / "root");
    const SharedDataFolder linkedFolder((dir_ / "root").string());
    // The link takes the name the folder itself would have, so linkedFolder is not opened first;
    // its parent "root" was made by hand.
    fs::create_directory_symlink(elsewhere, linkedFolder.path());

    const SharedDataFolder folder(dir_.string());
    ASSERT_TRUE(folder.open().has_value());
    // The link dangles: following it while creating the log would make a file in elsewhere, which
    // the emptiness check at the end would catch.
    fs::create_symlink(elsewhere / "victim", folder.filePath("runtime.log"));

    for (const SharedDataFolder* planted : {&linkedFolder, &folder}) {
        // Each planted case must produce its own report, so the memory of having reported cannot
        // be one flag for the whole process.
        const auto append = RuntimeLog::sharedFileAppender(*planted);
        ::testing::internal::CaptureStderr();
        append("one\n");
        append("two\n");
        const std::string reported = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(reported.find("runtime log: refusing"), std::string::npos) << reported;
        // First and last occurrence coincide only if the word appears once; the check above rules
        // out that both are npos.
        EXPECT_EQ(reported.find("refusing"), reported.rfind("refusing")) << reported;
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(RuntimeLogPlatformTest, AHardLinkedLogFileIsRefused) {
    // Through a second name the log would append to someone else's file.
    const fs::path victim = dir_ / "victim";
    std::ofstream(victim) << "untouched";
    const SharedDataFolder folder(dir_.string());
    ASSERT_TRUE(folder.open().has_value());
    // After this the log's name is a regular file with two names, so a check for symbolic links
    // alone would let it through.
    fs::create_hard_link(victim, folder.filePath("runtime.log"));

    const auto append = RuntimeLog::sharedFileAppender(folder);
    ::testing::internal::CaptureStderr();
    append("one\n");
    append("two\n");
    const std::string reported = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(readFile(victim), "untouched");
    EXPECT_NE(reported.find("runtime log: refusing runtime.log: it has more than one name"),
              std::string::npos)
        << reported;
    EXPECT_EQ(reported.find("refusing"), reported.rfind("refusing")) << reported;
}

TEST_F(RuntimeLogPlatformTest, ConcurrentLinesDoNotInterleave) {
    const SharedDataFolder folder(dir_.string());
    std::vector<std::thread> threads;
    RuntimeLogServices services = servicesInTemporaryFolder(folder);
    // An empty sink is skipped, which keeps the four threads away from stderrLines_, a vector
    // without a lock of its own.
    services.standardError = nullptr;
    RuntimeLogWriter quiet(std::move(services));
    // The default level is warn and would drop all of the info lines below.
    quiet.setMinimumLevel(RuntimeLogLevel::info);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while threads run; quiet is shared by
        // reference and outlives them through the joins.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                quiet.write(RuntimeLogLevel::info, "T" + std::to_string(t),
                            std::string(200, static_cast<char>('a' + t)));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::istringstream in(readFile(folder.filePath("runtime.log")));
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        // The search starts at "[T" to pass the time and level brackets. In "[…] [INFO] [T2] ccc"
        // it finds the bracket after T2, and the message begins two characters later. A line
        // without "[T" gives npos and fails.
        const auto close = line.find("] ", line.find("[T"));
        ASSERT_NE(close, std::string::npos) << line;
        const std::string message = line.substr(close + 2);
        ASSERT_EQ(message.size(), 200u) << line;
        // Each thread writes 200 copies of one letter, so text mixed from two threads shows up as
        // a wrong length or a second letter.
        EXPECT_EQ(std::set<char>(message.begin(), message.end()).size(), 1u) << line;
    }
    // Four threads of 100 lines each: a lost or split line changes the count.
    EXPECT_EQ(count, 400);
}

} // namespace
} // namespace voltaro
