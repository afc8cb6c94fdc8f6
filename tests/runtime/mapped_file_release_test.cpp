#include "runtime/mapped_file_release.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace voltaro {
namespace {

std::string fixture(const std::string& name) {
    std::ifstream file(std::string(VOLTARO_FIXTURES_DIR) + "/proc/smaps/" + name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Captured after a details window closed, with a few ranges added that a desktop can have: a
// locked font, a library replaced on disk while mapped, a font mapped and never read.
TEST(CleanFileMappings, OnlyPrivateReadOnlyFilePagesWithNoCopiesOfTheirOwn) {
    const std::vector<CleanFileMapping> expected = {
        {0x5587b5a5e000, 0x5587b5ce5000, 2588}, // the program's code
        {0x7f566083f000, 0x7f56608ed000, 192},  // a font
        {0x7f566e800000, 0x7f566e8ad000, 692},  // a library's headers and symbols
        {0x7f566e8ad000, 0x7f566e9a5000, 796},  // its code
        {0x7f566e9a5000, 0x7f566e9fb000, 108},  // its constants
        // Not: its relocated data (pages copied on write), its writable data, the heap and
        // anonymous memory, the history's shared memory, a memfd, the vdso, the locked font, the
        // deleted library, the font with nothing resident.
    };
    EXPECT_EQ(cleanFileMappings(fixture("window-closed")), expected);
}

TEST(CleanFileMappings, ToleratesTextThatIsNotSmaps) {
    for (const char* text : {"", "\n\n", "Rss: 12 kB\n", "zz-12 r--p 0 0 0 /lib/x.so\nRss: 4 kB\n",
                             "1000-2000 r--p 0 fe:00 1 /lib/x.so\nRss: lots\n",
                             "2000-1000 r--p 0 fe:00 1 /lib/x.so\nRss: 4 kB\n"}) {
        EXPECT_TRUE(cleanFileMappings(text).empty()) << text;
    }
    const std::vector<CleanFileMapping> unterminated = {{0x1000, 0x3000, 8}};
    EXPECT_EQ(cleanFileMappings("1000-3000 r-xp 0 fe:00 1 /lib/x.so\nRss: 8 kB"), unterminated);
}

constexpr std::size_t kPages = 64;

// A file of known bytes, mapped three times as a library is: private and read-only.
class MappedFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Kept on disk while mapped: a file deleted under its mapping is left alone.
        path = ::testing::TempDir() + "mapped-file-XXXXXX";
        const int fd = ::mkstemp(path.data());
        ASSERT_GE(fd, 0);
        page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        std::string bytes(kPages * page, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>(i % 251);
        }
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        const auto map = [&](int protection) {
            void* mapping = ::mmap(nullptr, bytes.size(), protection, MAP_PRIVATE, fd, 0);
            return mapping == MAP_FAILED ? nullptr : static_cast<char*>(mapping);
        };
        untouched = map(PROT_READ);
        halfBefore = map(PROT_READ);
        copied = map(PROT_READ | PROT_WRITE);
        ::close(fd);
        ASSERT_TRUE(untouched != nullptr && halfBefore != nullptr && copied != nullptr);
        // A page written once, as the loader writes a library's relocations, is the mapping's
        // own from then on.
        copied[5] = 'x';
        ASSERT_EQ(::mprotect(copied, kPages * page, PROT_READ), 0);
    }

    void TearDown() override {
        for (char* mapping : {untouched, halfBefore, copied}) {
            if (mapping != nullptr) {
                ::munmap(mapping, kPages * page);
            }
        }
        ::unlink(path.c_str());
    }

    // Reads every page, as running code or drawing text does.
    long readAll(const char* mapping) const {
        long sum = 0;
        for (std::size_t i = 0; i < kPages * page; i += page) {
            sum += static_cast<volatile const char*>(mapping)[i];
        }
        return sum;
    }

    bool sameBytes(const char* mapping) const {
        for (std::size_t i = 0; i < kPages * page; ++i) {
            if (mapping[i] != static_cast<char>(i % 251)) {
                return false;
            }
        }
        return true;
    }

    static std::optional<std::size_t> residentKB(const std::vector<CleanFileMapping>& mappings,
                                                 const char* mapping) {
        for (const CleanFileMapping& m : mappings) {
            if (m.start == reinterpret_cast<std::uintptr_t>(mapping)) {
                return m.residentKB;
            }
        }
        return std::nullopt;
    }

    std::string path;
    std::size_t page = 4096;
    char* untouched = nullptr;
    char* halfBefore = nullptr;
    char* copied = nullptr;
};

TEST_F(MappedFile, LetsGoOfWhatWasPagedInSinceAndKeepsEveryByte) {
    // Half of one mapping is resident before, as the tray's own code is when a window opens.
    for (std::size_t i = 0; i < kPages / 2; ++i) {
        static_cast<volatile const char*>(halfBefore)[i * page];
    }
    const ResidentFilePages before = ResidentFilePages::ofThisProcess();
    const std::optional<std::size_t> halfBeforeKB = residentKB(before.mappings(), halfBefore);
    ASSERT_TRUE(halfBeforeKB.has_value());
    EXPECT_GE(*halfBeforeKB, kPages / 2 * page / 1024);
    EXPECT_LT(*halfBeforeKB, kPages * page / 1024);
    EXPECT_EQ(residentKB(before.mappings(), untouched), std::nullopt);
    EXPECT_EQ(residentKB(before.mappings(), copied), std::nullopt) << "it holds a page of its own";

    // The window pages in the rest.
    readAll(untouched);
    readAll(halfBefore);
    readAll(copied);
    const std::vector<CleanFileMapping> open = cleanFileMappingsOfThisProcess();
    ASSERT_EQ(residentKB(open, untouched), kPages * page / 1024);
    ASSERT_EQ(residentKB(open, halfBefore), kPages * page / 1024);

    EXPECT_GE(releaseFilePagesPagedInSince(before),
              (2 * kPages * page - *halfBeforeKB * 1024) / 1024);
    const std::vector<CleanFileMapping> after = cleanFileMappingsOfThisProcess();
    EXPECT_EQ(residentKB(after, untouched), std::nullopt) << "nothing of it is resident";
    EXPECT_EQ(residentKB(after, halfBefore), halfBeforeKB) << "what was resident before stays";

    // The pages come back from the file; the page written is kept.
    EXPECT_TRUE(sameBytes(untouched));
    EXPECT_TRUE(sameBytes(halfBefore));
    EXPECT_EQ(copied[5], 'x');
    EXPECT_EQ(copied[page + 5], static_cast<char>((page + 5) % 251));
}

} // namespace
} // namespace voltaro
