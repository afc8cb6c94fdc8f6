#pragma once

#include "platform/unique_fd.h"

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>
#include <utility>

namespace voltaro {

// Opens a file that may live in a world-writable folder. O_NOFOLLOW | O_CLOEXEC are always added,
// and the opened object must be a regular file with a single name: a symbolic link, folder, FIFO,
// device or a file with another hard link (which could be anyone's file elsewhere) is refused
// (nullopt, with the reason in `error`). O_NONBLOCK is added for the open itself so a planted FIFO
// cannot block the caller, then cleared again unless the caller asked for it. A file it creates
// gets `mode` as masked by the umask.
std::optional<UniqueFd> openSharedFile(const std::string& path, int flags, mode_t mode,
                                       std::string* error = nullptr);
// The same for the file `name` of the open folder `folder`, so a folder swapped for a link after
// it was opened is never reached. `name` must be a single path component.
std::optional<UniqueFd> openSharedFileAt(int folder, const std::string& name, int flags,
                                         mode_t mode, std::string* error = nullptr);

// Opens a folder in a world-writable place without following a link at its last component, for
// use with the ...At functions. A link or anything but a folder is refused.
std::optional<UniqueFd> openSharedFolder(const std::string& path, std::string* error = nullptr);

// Writes all of `data`, in one write() when the kernel accepts it whole; retries on EINTR and
// continues after a short write. False on any other error.
bool writeAll(int fd, std::string_view data);

// Appends `data` to the regular file at `path` (created with `mode` when missing) through
// openSharedFile, in one write where the kernel accepts it, then closes it. False when the file
// was refused, could not be opened, or not all bytes were written (`error` says why).
bool appendToSharedFile(const std::string& path, std::string_view data, mode_t mode,
                        std::string* error = nullptr);
// The same for the file `name` of the open folder `folder`.
bool appendToSharedFileAt(int folder, const std::string& name, std::string_view data, mode_t mode,
                          std::string* error = nullptr);

// Creates `path` and any missing parents with `mode`. True when it exists as a folder afterwards
// (an existing folder is left as it is).
bool ensureDirectory(const std::string& path, mode_t mode);

} // namespace voltaro
