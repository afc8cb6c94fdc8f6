/*
 * Checks the shared file helpers: opening with close-on-exec and without following links, writing
 * and appending, creating a folder with its parents, and UniqueFd, which owns the descriptor in
 * between. A failed open or append gives a result that tests false and, if the caller passed a
 * string, a reason in it. The file tests work in a temporary directory made for each test; the
 * pipe tests need none.
 */
#include "platform/shared_file.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace voltaro {
namespace {

namespace fs = std::filesystem;

class SharedFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "voltaro-shared-file-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    static std::string readFile(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir_;
};

TEST_F(SharedFileTest, CreatesAppendsAndSetsCloseOnExec) {
    const auto p = path("log.txt");
    // The first pass creates the file and the second finds it there; O_APPEND puts "two" after
    // "one" although each pass has its own descriptor.
    for (const char* line : {"one\n", "two\n"}) {
        std::string error;
        auto fd = openSharedFile(p, O_WRONLY | O_CREAT | O_APPEND, 0644, &error);
        ASSERT_TRUE(fd) << error;
        // Close-on-exec is a flag of the descriptor, read with F_GETFD, while O_NONBLOCK is a
        // status flag of the open file, read with F_GETFL. Hence the two queries.
        EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
        EXPECT_FALSE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(writeAll(fd->get(), line));
    }
    EXPECT_EQ(readFile(p), "one\ntwo\n");
}

TEST_F(SharedFileTest, RefusesLinksAndNonRegularFiles) {
    const auto target = path("target");
    std::ofstream(target) << "keep";
    fs::create_symlink(target, path("link"));
    fs::create_directory(path("folder"));
    // Nothing reads from this FIFO, so a plain blocking open for writing would hang the test
    // instead of failing.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);

    for (const char* name : {"link", "folder", "fifo"}) {
        std::string error;
        auto fd = openSharedFile(path(name), O_WRONLY | O_APPEND | O_CREAT, 0644, &error);
        EXPECT_FALSE(fd) << name;
        EXPECT_FALSE(error.empty()) << name;
    }
    // The link's target is untouched.
    EXPECT_EQ(readFile(target), "keep");
}

TEST_F(SharedFileTest, AppendToSharedFileAppendsAndRefusesLinks) {
    const auto p = path("append.log");
    EXPECT_TRUE(appendToSharedFile(p, "a\n", 0644));
    EXPECT_TRUE(appendToSharedFile(p, "b\n", 0644));
    EXPECT_EQ(readFile(p), "a\nb\n");

    // The link points to the same file that was just appended to, so the link is the only reason
    // left to refuse. The final read shows that "c" did not get through it.
    fs::create_symlink(p, path("append-link"));
    std::string error;
    EXPECT_FALSE(appendToSharedFile(path("append-link"), "c\n", 0644, &error));
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
    EXPECT_EQ(readFile(p), "a\nb\n");
}

TEST_F(SharedFileTest, AppendCreatesWithTheExactModeWhateverTheUmask) {
    // The runtime log is created by whichever program logs first, the root helper included;
    // the other must still be able to append.
    const mode_t saved = ::umask(022);
    // Under umask 022 a plain open asking for 0666 would create the file as 0644, and a second
    // user could not append to it.
    EXPECT_TRUE(appendToSharedFile(path("shared.log"), "a\n", 0666));
    ::umask(saved);
    struct stat st {};
    ASSERT_EQ(::stat(path("shared.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);

    // An existing file keeps its mode.
    ::chmod(path("shared.log").c_str(), 0640);
    // The mode argument counts only when the file is created: 0666 is asked for here, yet 0640
    // stays.
    EXPECT_TRUE(appendToSharedFile(path("shared.log"), "b\n", 0666));
    ASSERT_EQ(::stat(path("shared.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(readFile(path("shared.log")), "a\nb\n");
}

TEST_F(SharedFileTest, MissingFileWithoutCreateFails) {
    std::string error;
    EXPECT_FALSE(openSharedFile(path("absent"), O_RDONLY, 0, &error));
    EXPECT_NE(error.find("absent"), std::string::npos);
    EXPECT_FALSE(openSharedFile("", O_RDONLY, 0));
}

TEST(UniqueFdTest, OwnsMovesReleasesAndResets) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));
    // A moved-from owner tests false, so its destructor does not close the descriptor that b now
    // holds.
    EXPECT_FALSE(a);
    EXPECT_TRUE(b);
    UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), fds[0]);
    c.reset();
    EXPECT_FALSE(c);
    // fcntl fails on a closed descriptor. Nothing is opened after the reset, so the number cannot
    // have been reused.
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1); // closed

    UniqueFd w(fds[1]);
    // After release() the caller owns the descriptor and has to close it.
    const int raw = w.release();
    EXPECT_FALSE(w);
    EXPECT_NE(::fcntl(raw, F_GETFD), -1); // still open
    ::close(raw);
}

TEST_F(SharedFileTest, EnsureDirectoryCreatesParents) {
    const auto deep = path("a/b/c");
    EXPECT_TRUE(ensureDirectory(deep, 0755));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(ensureDirectory(deep, 0755)); // already there

    std::ofstream(path("file")) << "x";
    // An existing entry counts as success only if it is a folder, and a regular file cannot serve
    // as a parent either.
    EXPECT_FALSE(ensureDirectory(path("file"), 0755));
    EXPECT_FALSE(ensureDirectory(path("file/sub"), 0755));
    EXPECT_FALSE(ensureDirectory("", 0755));
}

TEST(WriteAllTest, FailsOnClosedPipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ::signal(SIGPIPE, SIG_IGN);
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. With
    // the signal ignored the write fails instead, and writeAll can report it.
    EXPECT_FALSE(writeAll(fds[1], "data"));
    ::close(fds[1]);
}

} // namespace
} // namespace voltaro
