#include "platform/shared_data_folder.h"

#include "core/product_configuration.h"
#include "platform/shared_file.h"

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
    // Default attributes: what mkdir gives under the process's file-creation mask.
    if (!ensureDirectory(path_, 0777)) {
        return false;
    }
    struct stat st {};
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
