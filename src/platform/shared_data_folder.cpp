/*
 * Works out where the user's data folder lies and opens it as a folder closed to other users. The
 * location comes from the environment through forUser, or from a root given directly, and building
 * the object touches nothing on disk. open() creates what is missing and then hands over to
 * openPrivate, which checks an existing folder and a just created one alike.
 */
#include "platform/shared_data_folder.h"

#include "core/product_configuration.h"
#include "platform/shared_file.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace voltaro {

namespace {

// Adds a slash only when needed: "/a" and "/a/" with "b" both give "/a/b", while an empty folder
// gives "/b".
std::string joined(const std::string& folder, std::string_view name) {
    std::string result = folder;
    if (result.empty() || result.back() != '/') {
        result += '/';
    }
    result += name;
    return result;
}

// A relative or empty value counts as unset, so XDG_STATE_HOME="state" makes forUser fall through
// to HOME.
std::optional<std::string> absolute(const Environment& environment, const char* name) {
    auto value = environment.value(name);
    if (!value || value->empty() || value->front() != '/') {
        return std::nullopt;
    }
    return value;
}

} // namespace

// path_ is built from the member root_, since the parameter has been moved from; root_ must
// therefore stay declared before path_.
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
    // lstat also sees a dangling link, so creation is skipped and openPrivate refuses the link.
    if (::lstat(path_.c_str(), &st) != 0) {
        // Missing parents (a new user's ~/.local/state) are the user's alone too.
        if (!ensureDirectory(root_, folderMode)) {
            if (error) {
                *error = "cannot create " + root_;
            }
            return std::nullopt;
        }
        // EEXIST means something took the name since the lstat; openPrivate judges it like any
        // existing folder.
        if (::mkdir(path_.c_str(), folderMode) != 0 && errno != EEXIST) {
            if (error) {
                *error = "cannot create " + path_;
            }
            return std::nullopt;
        }
    }
    return openPrivate(path_, error);
}

std::optional<UniqueFd> SharedDataFolder::openPrivate(const std::string& path, std::string* error) {
    auto dir = openSharedFolder(path, error);
    if (!dir) {
        return std::nullopt;
    }
    const auto refuse = [&](std::string_view why) -> std::optional<UniqueFd> {
        if (error) {
            *error = "refusing " + path + ": " + std::string(why);
        }
        return std::nullopt;
    };
    struct stat st {};
    // Examines the opened descriptor, not the path, so a rename in between cannot change which
    // folder is checked.
    if (::fstat(dir->get(), &st) != 0) {
        return refuse("it cannot be examined");
    }
    if (st.st_uid != ::geteuid()) {
        return refuse("it belongs to another user");
    }
    // Others could already have put files in it (a log or lock of theirs beside the history)
    // that this user cannot remove: such a folder is not made private after the fact.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return refuse("other users can write to it");
    }
    // A folder of mode 0755 passes the write check and becomes 0700 here. It also restores owner
    // bits that the umask removed at mkdir.
    if ((st.st_mode & 07777) != folderMode && ::fchmod(dir->get(), folderMode) != 0) {
        return refuse("it cannot be closed to other users");
    }
    return dir;
}

} // namespace voltaro
