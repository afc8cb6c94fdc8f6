#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace voltaro::testing {

// A writable copy of one of the fixture trees under tests/fixtures/sys, removed at the end.
class SysTreeCopy {
public:
    explicit SysTreeCopy(const std::string& fixture) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "voltaro-sys-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            root_ = pattern;
            std::filesystem::copy(std::filesystem::path(VOLTARO_FIXTURES_DIR) / "sys" / fixture,
                                  root_, std::filesystem::copy_options::recursive);
        }
    }
    ~SysTreeCopy() {
        if (root_.empty()) {
            return;
        }
        std::error_code ec;
        // A test may have taken the owner's rights away.
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(root_, ec);
    }
    SysTreeCopy(const SysTreeCopy&) = delete;
    SysTreeCopy& operator=(const SysTreeCopy&) = delete;

    const std::string& root() const { return root_; }
    std::string path(const std::string& relative) const { return root_ + "/" + relative; }
    // The variable that points both programs at this tree.
    std::string variable() const { return "VOLTARO_SYSFS_ROOT=" + root_; }

    // The file's first line, without its line end.
    std::string firstLine(const std::string& relative) const {
        std::ifstream in(path(relative));
        std::string text;
        std::getline(in, text);
        return text;
    }
    // Replaces the file's text with `text` and a line end, as the kernel writes it.
    void write(const std::string& relative, const std::string& text) const {
        std::ofstream(path(relative)) << text << '\n';
    }

private:
    std::string root_;
};

} // namespace voltaro::testing
