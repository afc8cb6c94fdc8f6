#include "platform/shared_data_folder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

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
