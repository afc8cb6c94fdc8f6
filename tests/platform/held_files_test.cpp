/*
 * Checks a file cache against real files in a temporary folder and against /proc. Each test reads
 * through one HeldFiles object, changes the files behind its back, calls refresh() and then
 * compares both the text read and heldCount(). The count tells a file kept from one that is merely
 * read, which the text alone would not show. Text comes back without its trailing white space, and
 * a missing file as nullopt.
 */
#include "platform/held_files.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using voltaro::HeldFiles;

class HeldFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so the pattern has to be a mutable string.
        std::string pattern = (fs::temp_directory_path() / "voltaro-held-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string path(const char* name) const { return (root_ / name).string(); }
    void write(const char* name, const std::string& text) const {
        // Truncating keeps the same inode, so a descriptor already open on the file sees the new
        // text. The temporary stream closes at the end of the statement, before any read.
        std::ofstream(root_ / name, std::ios::trunc) << text;
    }
    // As a fixture script changes a file: a whole new one renamed over it.
    void replace(const char* name, const std::string& text) const {
        std::ofstream(root_ / (std::string(name) + ".tmp")) << text;
        // The rename puts another inode under the name; a descriptor opened earlier would still
        // show the old content.
        fs::rename(root_ / (std::string(name) + ".tmp"), root_ / name);
    }

    fs::path root_;
};

TEST_F(HeldFilesTest, EachReadAfterARefreshSeesTheFileAsItIsNow) {
    HeldFiles files;
    write("status", "Discharging\n");
    ASSERT_EQ(files.readAttribute(path("status")), "Discharging");
    EXPECT_EQ(files.heldCount(), 1u);

    // A file rewritten in place stays held; one replaced whole is read afresh from then on.
    struct Case {
        // The rows run in order on one file and one HeldFiles, each starting from the state the
        // last one left. That is why held stays 0 after the first rename, even for the in-place
        // writes further down.
        const char* change;
        std::function<void()> apply;
        std::optional<std::string> read;
        std::size_t held;
    } cases[] = {
        {"rewritten in place, shorter", [&] { write("status", "Full\n"); }, "Full", 1},
        {"replaced by a rename", [&] { replace("status", "Charging \n"); }, "Charging", 0},
        {"replaced again", [&] { replace("status", "Not charging\n"); }, "Not charging", 0},
        {"emptied", [&] { write("status", ""); }, "", 0},
        {"removed", [&] { fs::remove(root_ / "status"); }, std::nullopt, 0},
        {"back", [&] { write("status", "Discharging\n"); }, "Discharging", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        c.apply();
        files.refresh();
        EXPECT_EQ(files.readAttribute(path("status")), c.read);
        EXPECT_EQ(files.heldCount(), c.held);
    }
}

TEST_F(HeldFilesTest, HoldsUpToItsCapacityAndLetsGoOfWhatIsGone) {
    HeldFiles files(2);
    for (const char* name : {"a", "b", "c"}) {
        write(name, name);
    }
    EXPECT_EQ(files.readAttribute(path("a")), "a");
    EXPECT_EQ(files.readAttribute(path("b")), "b");
    // Beyond the capacity a file is still read, only not held.
    EXPECT_EQ(files.readAttribute(path("c")), "c");
    EXPECT_EQ(files.heldCount(), 2u);

    // A removed file is let go at the next refresh, as is a file that is no longer wanted.
    fs::remove(root_ / "a");
    files.refresh();
    EXPECT_EQ(files.heldCount(), 1u);
    EXPECT_EQ(files.readAttribute(path("a")), std::nullopt);

    // The predicate picks what to drop: it is true for b, the one file still held, so the count
    // goes from 1 to 0.
    files.refresh([&](const std::string& p) { return p == path("b"); });
    EXPECT_EQ(files.heldCount(), 0u);
    EXPECT_EQ(files.readAttribute(path("b")), "b");
    EXPECT_EQ(files.readAttribute(path("nothing")), std::nullopt);
    // Reading b again held it again, while the missing file took no place.
    EXPECT_EQ(files.heldCount(), 1u);
}

TEST(HeldFiles, AHeldProcFileAnswersAfreshAtEachRead) {
    HeldFiles files;
    const auto first = files.readAttribute("/proc/uptime");
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(files.heldCount(), 1u);
    std::optional<std::string> later;
    // The uptime has a resolution of 10 ms, so one sleep of 20 ms normally changes it. The loop
    // stops at the first new value and gives up after 100 tries, about 2 s. No refresh() comes
    // between the reads.
    for (int i = 0; i < 100 && (!later || later == first); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        later = files.readAttribute("/proc/uptime");
    }
    EXPECT_NE(later, first);
    EXPECT_EQ(files.heldCount(), 1u);
}

} // namespace
