#include "platform/shared_data_folder.h"

#include "core/product_configuration.h"
#include "platform/shared_file.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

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

std::optional<std::string> absolute(const Environment& environment, const char* name) {
    auto value = environment.value(name);
    if (!value || value->empty() || value->front() != '/') {
        return std::nullopt;
    }
    return value;
}

// A folder this user owns, closed to everyone else (its mode set through the descriptor, so a
// folder swapped after the check is never changed). Nullopt with the reason otherwise.
std::optional<UniqueFd> ownFolder(const std::string& path, std::string* error) {
    auto dir = openSharedFolder(path, error);
    if (!dir) {
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(dir->get(), &st) != 0 || st.st_uid != ::geteuid()) {
        if (error) {
            *error = "refusing " + path + ": it belongs to another user";
        }
        return std::nullopt;
    }
    if ((st.st_mode & 07777) != SharedDataFolder::folderMode &&
        ::fchmod(dir->get(), SharedDataFolder::folderMode) != 0) {
        if (error) {
            *error = "cannot close " + path + " to other users";
        }
        return std::nullopt;
    }
    return dir;
}

} // namespace

SharedDataFolder::SharedDataFolder(std::string root)
    : root_(std::move(root)), path_(joined(root_, ProductConfiguration::dataDirectoryName)) {}

std::optional<SharedDataFolder> SharedDataFolder::forUser(const Environment& environment) {
    if (auto state = absolute(environment, "XDG_STATE_HOME")) {
        return SharedDataFolder(*state);
    }
    if (auto home = absolute(environment, "HOME")) {
        return SharedDataFolder(joined(*home, ".local/state"));
    }
    return std::nullopt;
}

const std::optional<SharedDataFolder>& SharedDataFolder::user() {
    static const std::optional<SharedDataFolder> folder = forUser(ProcessEnvironment::shared());
    return folder;
}

std::string SharedDataFolder::filePath(std::string_view name) const {
    return joined(path_, name);
}

std::optional<UniqueFd> SharedDataFolder::open(std::string* error) const {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0) {
        // Missing parents (a new user's ~/.local/state) are the user's alone too.
        if (!ensureDirectory(root_, folderMode)) {
            if (error) {
                *error = "cannot create " + root_;
            }
            return std::nullopt;
        }
        if (::mkdir(path_.c_str(), folderMode) != 0 && errno != EEXIST) {
            if (error) {
                *error = "cannot create " + path_;
            }
            return std::nullopt;
        }
    }
    return ownFolder(path_, error);
}

} // namespace voltaro
