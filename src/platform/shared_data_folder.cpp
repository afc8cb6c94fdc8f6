#include "platform/shared_data_folder.h"

#include "core/product_configuration.h"
#include "platform/shared_file.h"

#include <cerrno>
#include <sys/stat.h>

namespace voltaro {

namespace {

std::string joined(const std::string& folder, std::string_view name) {
    std::string result = folder;
    if (result.empty() || result.back() != '/') {
        result += '/';
    }
    result += name;
    return result;
}

} // namespace

SharedDataFolder::SharedDataFolder(std::string root)
    : root_(std::move(root)), path_(joined(root_, ProductConfiguration::dataDirectoryName)) {}

const SharedDataFolder& SharedDataFolder::system() {
    static const SharedDataFolder folder;
    return folder;
}

std::string SharedDataFolder::filePath(std::string_view name) const {
    return joined(path_, name);
}

bool SharedDataFolder::ensureExists() const {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode);
    }
    // Missing parents (a test's root) get default attributes; the folder itself is everyone's.
    if (!ensureDirectory(root_, 0777)) {
        return false;
    }
    if (::mkdir(path_.c_str(), 0700) == 0) {
        // Created owner-only, then opened up through its descriptor: the umask (the helper
        // runs under 0022) must not leave a folder other users cannot write into, and the
        // sticky bit keeps each user's files their own.
        if (const auto dir = openSharedFolder(path_)) {
            (void)::fchmod(dir->get(), sharedMode);
        }
    } else if (errno != EEXIST) {
        return false;
    }
    return ::lstat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<UniqueFd> SharedDataFolder::open(std::string* error) const {
    if (!ensureExists()) {
        struct stat st {};
        if (error) {
            *error = ::lstat(path_.c_str(), &st) == 0 ? "refusing " + path_ + ": not a real folder"
                                                      : "cannot create " + path_;
        }
        return std::nullopt;
    }
    return openSharedFolder(path_, error);
}

} // namespace voltaro
