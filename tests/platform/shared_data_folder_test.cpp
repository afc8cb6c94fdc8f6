/*
 * Exercises SharedDataFolder against a real temporary directory: where the folder lies for a given
 * environment, what open() creates or tightens, and which existing entries it refuses. The path
 * cases only compare results, while the fixture gives the tests that touch the disk a directory of
 * their own and deletes it afterwards. Some checks need root, to act as another user or to give a
 * folder away; without it those tests skip after their unprivileged part has run.
 */
#include "platform/shared_data_folder.h"

#include "support/other_user.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sys/stat.h>

namespace voltaro {
namespace {

namespace fs = std::filesystem;

class SharedDataFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template is a mutable string handed over
        // through data(), and dir_ takes the finished name only after the call succeeded.
        std::string templ = (fs::temp_directory_path() / "voltaro-shared-folder-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST(SharedDataFolderPathsTest, TheUsersStateFolderHoldsIt) {
    const struct {
        std::map<std::string, std::string> env;
        std::optional<std::string> expected;
    } cases[] = {
        {{{"XDG_STATE_HOME", "/state/u"}, {"HOME", "/home/u"}}, "/state/u/Voltaro"},
        {{{"HOME", "/home/u/"}}, "/home/u/.local/state/Voltaro"},
        // A relative or empty XDG_STATE_HOME is invalid and ignored.
        {{{"XDG_STATE_HOME", "rel"}, {"HOME", "/home/u"}}, "/home/u/.local/state/Voltaro"},
        {{{"XDG_STATE_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/state/Voltaro"},
        {{{"HOME", "relative"}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto folder = SharedDataFolder::forUser(MapEnvironment(c.env));
        // Both arms become an optional string, so a folder that cannot be determined compares
        // equal to the nullopt in the table.
        EXPECT_EQ(folder ? std::optional(folder->path()) : std::nullopt, c.expected);
    }
    // A trailing slash on the parent is not doubled.
    EXPECT_EQ(SharedDataFolder("/x/").filePath("runtime.log"), "/x/Voltaro/runtime.log");
}

TEST_F(SharedDataFolderTest, CreatesMissingParentsOwnerOnlyWhateverTheUmask) {
    const SharedDataFolder folder((dir_ / "a" / "b").string());
    EXPECT_EQ(folder.path(), (dir_ / "a" / "b" / "Voltaro").string());
    // With a umask of 0 the system takes no bits away, so a folder created with a wider mode than
    // 0700 would show in the checks below. The old mask is put back before them, because it
    // belongs to the whole process.
    const mode_t old = ::umask(0);
    EXPECT_TRUE(folder.open().has_value());
    ::umask(old);
    for (const fs::path& made : {dir_ / "a", dir_ / "a" / "b", fs::path(folder.path())}) {
        struct stat st {};
        ASSERT_EQ(::lstat(made.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700U) << made;
    }
    // Opening again must accept the folder that the first call made.
    EXPECT_TRUE(folder.open().has_value());
}

// Each user's folder is that user's alone: another user can neither read a file in it nor put,
// replace or remove one. A folder of ours that others could enter is closed again; one they could
// write to is refused, since they may already have put files of theirs in it.
TEST_F(SharedDataFolderTest, AnotherUserCannotReachTheFolder) {
    // mkdtemp makes the directory 0700, which alone would keep another user out. Letting others
    // pass through it leaves the mode of the Voltaro folder as the thing under test.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const SharedDataFolder folder(dir_.string());
    ASSERT_TRUE(folder.open().has_value());
    std::ofstream(folder.filePath("battery_history.sqlite")) << "history";
    // The file itself is open to everyone, so only the folder around it can deny access.
    ASSERT_EQ(::chmod(folder.filePath("battery_history.sqlite").c_str(), 0666), 0);
    // Each mode has a write bit for the group or for others: 01777 is refused despite the sticky
    // bit, and 0730 although the group cannot list the folder.
    for (const mode_t open : {0777, 01777, 0775, 0730}) {
        ASSERT_EQ(::chmod(folder.path().c_str(), open), 0);
        std::string error;
        EXPECT_FALSE(folder.open(&error).has_value()) << std::oct << open;
        EXPECT_EQ(error, "refusing " + folder.path() + ": other users can write to it");
    }
    // 0755 lets others read and enter but not write, so open() accepts the folder and narrows it
    // to 0700.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    ASSERT_TRUE(folder.open().has_value());
    struct stat st {};
    ASSERT_EQ(::stat(folder.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700U);

    // The number returned tells which step got through: 1 reading, 2 creating, 3 removing or
    // renaming. 0 means that all were denied.
    const auto result = testing::runAsOtherUser(testing::kAnotherUser, [&] {
        const std::string db = folder.filePath("battery_history.sqlite");
        if (::open(db.c_str(), O_RDONLY | O_CLOEXEC) >= 0) {
            return 1;
        }
        if (::open(folder.filePath("battery_history.sqlite-wal").c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666) >= 0) {
            return 2;
        }
        // Removing and renaming depend on write permission for the folder, not for the file, so
        // the file's 0666 does not decide this step.
        if (::unlink(db.c_str()) == 0 || ::rename(db.c_str(), (db + ".x").c_str()) == 0) {
            return 3;
        }
        return 0;
    });
    if (!result) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    EXPECT_EQ(*result, 0);
    EXPECT_TRUE(fs::exists(folder.filePath("battery_history.sqlite")));
}

TEST_F(SharedDataFolderTest, RefusesALinkAFileOrAnotherUsersFolderInItsPlace) {
    fs::create_directory(dir_ / "elsewhere");
    fs::create_directory(dir_ / "linked");
    // The link leads to an existing folder, so the refusal cannot come from a dangling target.
    fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "linked" / "Voltaro");
    EXPECT_FALSE(SharedDataFolder((dir_ / "linked").string()).open().has_value());

    fs::create_directory(dir_ / "file");
    std::ofstream((dir_ / "file" / "Voltaro").string()) << "x";
    EXPECT_FALSE(SharedDataFolder((dir_ / "file").string()).open().has_value());

    // Made first by someone else where they could: not ours to keep a history in.
    fs::create_directories(dir_ / "taken" / "Voltaro");
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a folder to another user";
    }
    ASSERT_EQ(
        ::chown((dir_ / "taken" / "Voltaro").c_str(), testing::kAnotherUser, testing::kAnotherUser),
        0);
    std::string error;
    EXPECT_FALSE(SharedDataFolder((dir_ / "taken").string()).open(&error).has_value());
    EXPECT_NE(error.find("belongs to another user"), std::string::npos) << error;
}

} // namespace
} // namespace voltaro
