#include "platform/shared_data_folder.h"

#include "support/other_user.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace voltaro {
namespace {

namespace fs = std::filesystem;

class SharedDataFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "voltaro-shared-folder-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST(SharedDataFolderPathsTest, SystemFolderIsVoltaroUnderVarTmp) {
    EXPECT_EQ(SharedDataFolder::system().path(), "/var/tmp/Voltaro");
    EXPECT_EQ(SharedDataFolder::system().filePath("runtime.log"), "/var/tmp/Voltaro/runtime.log");
    EXPECT_EQ(SharedDataFolder("/x/").path(), "/x/Voltaro");
}

TEST_F(SharedDataFolderTest, CreatesMissingParents) {
    const SharedDataFolder folder((dir_ / "a" / "b").string());
    EXPECT_EQ(folder.path(), (dir_ / "a" / "b" / "Voltaro").string());
    EXPECT_TRUE(folder.ensureExists());
    EXPECT_TRUE(fs::is_directory(folder.path()));
    EXPECT_TRUE(folder.ensureExists());
}

// The helper logs under a 0022 umask as root, and may be the first to create the folder: every
// user must still be able to create a database in it, and none may delete another's.
TEST_F(SharedDataFolderTest, CreatesTheFolderStickyAndWritableByAllWhateverTheUmask) {
    const SharedDataFolder folder(dir_.string());
    const mode_t old = ::umask(022);
    const auto opened = folder.open();
    ::umask(old);
    ASSERT_TRUE(opened.has_value());
    struct stat st {};
    ASSERT_EQ(::stat(folder.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777U);

    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const auto result = testing::runAsOtherUser(testing::kNobody, [&] {
        const std::string db = folder.filePath("battery_history.sqlite");
        const int fd = ::open(db.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        return fd >= 0 ? 0 : 1;
    });
    if (!result) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    EXPECT_EQ(*result, 0);

    // An existing folder keeps the mode it has: it may be someone's private one.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0700), 0);
    EXPECT_TRUE(folder.ensureExists());
    ASSERT_EQ(::stat(folder.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700U);
}

TEST_F(SharedDataFolderTest, RefusesALinkOrFileInItsPlace) {
    fs::create_directory(dir_ / "elsewhere");
    fs::create_directory(dir_ / "linked");
    fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "linked" / "Voltaro");
    EXPECT_FALSE(SharedDataFolder((dir_ / "linked").string()).ensureExists());

    fs::create_directory(dir_ / "file");
    std::ofstream((dir_ / "file" / "Voltaro").string()) << "x";
    EXPECT_FALSE(SharedDataFolder((dir_ / "file").string()).ensureExists());
}

} // namespace
} // namespace voltaro
