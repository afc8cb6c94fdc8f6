#include "platform/desktop_applications.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace voltaro {
namespace {

namespace fs = std::filesystem;

// A folder of entries the test writes.
class DesktopApplicationsFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "voltaro-desktop-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write(const std::string& name, const std::string& text) {
        std::ofstream((dir_ / name).string()) << text;
    }
    fs::path dir_;
};

TEST(DesktopApplicationIDTest, OnlyAPlainFileNameIsAnID) {
    const struct {
        std::string id;
        bool valid;
    } cases[] = {
        {"org.gnome.Terminal", true},
        {"firefox-esr", true},
        {"", false},
        {".hidden", false},
        {"-option", false},
        {"a/b", false},
        {"a\\b", false},
        {std::string("firefox\0.x", 10), false},
        {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidDesktopID(c.id), c.valid) << c.id;
    }
}

// A unit name with a NUL must not open the file named by its first part, which is no entry.
TEST_F(DesktopApplicationsFolderTest, AnIDWithANulOpensNothing) {
    write("plain", "[Desktop Entry]\nName=Not an entry\n");
    write("plain.desktop", "[Desktop Entry]\nName=Plain\n");
    const DesktopApplications applications({dir_.string()});
    EXPECT_EQ(applications.byID(std::string("plain\0.x", 8)), std::nullopt);
    ASSERT_TRUE(applications.byID("plain").has_value());
    EXPECT_EQ(applications.byID("plain")->name, "Plain");
}

// A FIFO in an entry's place would block its reader for good: it is not read.
TEST_F(DesktopApplicationsFolderTest, AFifoInAnEntrysPlaceIsSkippedWithoutWaiting) {
    ASSERT_EQ(::mkfifo((dir_ / "planted.desktop").c_str(), 0600), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(10);
        const DesktopApplications applications({dir_.string()});
        ::_exit(applications.byID("planted").has_value() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the reader blocked on the FIFO";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace voltaro
