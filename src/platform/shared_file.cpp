/*
 * Opens files and folders in places where other users may write, appends to files there and
 * creates chains of folders. The path variants pass AT_FDCWD to the folder-relative ones, so both
 * go through the same checks. Files are checked after opening, through the descriptor, so the
 * object examined is the one handed back. Appending builds on the checked open and on writeAll.
 */
#include "platform/shared_file.h"

#include "core/error_text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace voltaro {

namespace {

void setError(std::string* error, std::string text) {
    if (error) {
        *error = std::move(text);
    }
}

} // namespace

std::optional<UniqueFd> openSharedFileAt(int folder, const std::string& name, int flags,
                                         mode_t mode, std::string* error) {
    if (name.empty()) {
        setError(error, "empty path");
        return std::nullopt;
    }
    // Kept because the open below sets O_NONBLOCK regardless, and only a caller that did not ask
    // for it gets it cleared again.
    const bool callerNonBlocking = (flags & O_NONBLOCK) != 0;
    int fd;
    do {
        fd = ::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Saved at once, because building the message could overwrite errno.
        const int err = errno;
        if (err == ELOOP) {
            setError(error, fmt::format("refusing symbolic link at {}", name));
        } else {
            setError(error, fmt::format("cannot open {}: {}", name, errorText(err)));
        }
        return std::nullopt;
    }
    // Owned before the checks, so that the early returns below need no close of their own.
    UniqueFd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        setError(error, fmt::format("cannot inspect {}: {}", name, errorText(errno)));
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        setError(error, fmt::format("refusing {}: not a regular file", name));
        return std::nullopt;
    }
    // A count of 0 passes: the file was unlinked after the open and has no other name left.
    if (st.st_nlink > 1) {
        setError(error, fmt::format("refusing {}: it has more than one name (a hard link)", name));
        return std::nullopt;
    }
    if (!callerNonBlocking) {
        // Starts from the current flags and drops one bit, so that others, such as O_APPEND,
        // survive.
        const int current = ::fcntl(fd, F_GETFL);
        if (current < 0 || ::fcntl(fd, F_SETFL, current & ~O_NONBLOCK) != 0) {
            setError(error, fmt::format("cannot configure {}: {}", name, errorText(errno)));
            return std::nullopt;
        }
    }
    return owned;
}

std::optional<UniqueFd> openSharedFile(const std::string& path, int flags, mode_t mode,
                                       std::string* error) {
    return openSharedFileAt(AT_FDCWD, path, flags, mode, error);
}

std::optional<UniqueFd> openSharedFolder(const std::string& path, std::string* error) {
    if (path.empty()) {
        setError(error, "empty path");
        return std::nullopt;
    }
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        // O_NOFOLLOW on a link gives ELOOP, O_DIRECTORY on anything but a folder ENOTDIR.
        if (err == ELOOP || err == ENOTDIR) {
            setError(error, fmt::format("refusing {}: not a real folder", path));
        } else {
            setError(error, fmt::format("cannot open {}: {}", path, errorText(err)));
        }
        return std::nullopt;
    }
    return UniqueFd(fd);
}

// Each pass drops the bytes already taken: if write() accepts 4 of 10, the next call offers the
// remaining 6. A result of 0 ends the loop as a failure, since retrying without progress could
// spin forever. Empty data succeeds without a write.
bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool appendToSharedFileAt(int folder, const std::string& name, std::string_view data, mode_t mode,
                          std::string* error) {
    // When we create the file, give it exactly `mode` whatever the umask, so that a file shared
    // by the user's program and the root helper stays writable by both.
    struct stat st {};
    // Without following links, a dangling link counts as present, so it is not treated as a file
    // to create and the open refuses it. Errors other than ENOENT also count as present and leave
    // the open to report the reason.
    const bool missing =
        ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    // O_EXCL makes the open fail if the name appeared since the check, so the fchmod below only
    // touches a file that this call created.
    const int flags = O_WRONLY | O_APPEND | (missing ? O_CREAT | O_EXCL : 0);
    auto fd = openSharedFileAt(folder, name, flags, mode, error);
    if (missing && fd) {
        // With mode 0666 and umask 022 the open creates 0644; this brings it back to 0666.
        if (::fchmod(fd->get(), mode) != 0) {
            setError(error, fmt::format("cannot set the mode of {}: {}", name, errorText(errno)));
        }
    } else if (missing) {
        // Another writer created it meanwhile.
        fd = openSharedFileAt(folder, name, O_WRONLY | O_APPEND, mode, error);
    }
    if (!fd) {
        return false;
    }
    if (!writeAll(fd->get(), data)) {
        setError(error, fmt::format("cannot write {}: {}", name, errorText(errno)));
        return false;
    }
    return true;
}

bool appendToSharedFile(const std::string& path, std::string_view data, mode_t mode,
                        std::string* error) {
    return appendToSharedFileAt(AT_FDCWD, path, data, mode, error);
}

bool ensureDirectory(const std::string& path, mode_t mode) {
    if (path.empty()) {
        return false;
    }
    struct stat st {};
    // stat follows links, so a link to a folder is accepted here, unlike in openSharedFolder.
    if (::stat(path.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode);
    }
    // Create each missing component from the top down.
    std::string::size_type pos = 0;
    while (pos != std::string::npos) {
        // For "/a/b" the search finds the slash at 2 and makes "/a", then finds none and makes the
        // whole path; npos then ends the loop. Starting at pos + 1 skips a leading slash.
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        if (part.empty() || part == "/") {
            continue;
        }
        // EEXIST is expected for parents already there and for one that another process creates at
        // the same time.
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
            return false;
        }
    }
    // EEXIST does not tell a folder from a file, so the result rests on a last look at the path.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace voltaro
