/*
 * Keeps one encoded aggregation state on disk and ties it to the history database it was counted
 * from. Saving writes the database's device and inode numbers as a first line, then the encoded
 * state, into a neighbouring file that is renamed into place. Loading checks folder, owner and
 * size, compares that first line with the database as it is now and decodes the rest. A state that
 * fails a check gives nullopt and a failed save gives false, so the caller can count the stored
 * history again.
 */
#include "sampling/saved_aggregation_file.h"

#include "core/json_coding.h"
#include "platform/shared_file.h"
#include "runtime/runtime_log.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace voltaro {
namespace {

constexpr std::string_view kLogComponent = "SavedAggregation";

// The history file's identity, the first line of the saved file: a file set aside and made anew,
// or moved in from elsewhere, is another file.
std::optional<std::string> databaseIdentity(const std::string& databasePath) {
    struct stat st {};
    if (::stat(databasePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    // Device 5 and inode 42 give "5 42". The inode stays with the file through a rename, while a
    // new file made at the same path gets its own.
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + " " +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// Only a folder of the user's own that no one else may write to keeps the file: the history is
// not kept in any other, and what is there may be anyone's.
bool inPrivateFolder(const std::string& path) {
    struct stat st {};
    const auto folder = std::filesystem::path(path).parent_path();
    // lstat does not follow a link standing in the folder's place, so such a link is refused. Mode
    // 0755 passes; 0775 fails on the group's write bit.
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Reads to the end of the file; a read error or more than `maxBytes` gives nullopt. The length is
// counted as it is read, since the file may have grown after its size was measured.
std::optional<std::string> readAll(int fd, std::size_t maxBytes) {
    std::string text;
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            return text;
        }
        text.append(buffer.data(), static_cast<std::size_t>(n));
        if (text.size() > maxBytes) {
            return std::nullopt;
        }
    }
}

} // namespace

SavedAggregationFile::SavedAggregationFile(std::string path, std::string databasePath)
    : path_(std::move(path)), databasePath_(std::move(databasePath)) {}

std::string SavedAggregationFile::besideDatabase(const std::string& databasePath) {
    return (std::filesystem::path(databasePath).parent_path() / "aggregation_state.json").string();
}

std::optional<FrontendAggregationStore::SavedState> SavedAggregationFile::load() const {
    if (!inPrivateFolder(path_)) {
        return std::nullopt;
    }
    std::string error;
    auto fd = openSharedFile(path_, O_RDONLY, 0, &error);
    if (!fd) {
        return std::nullopt;
    }
    struct stat st {};
    // Asked of the open descriptor, not the path, so the owner and size belong to the very file
    // that is read below.
    if (::fstat(fd->get(), &st) != 0 || st.st_uid != ::geteuid() ||
        static_cast<std::size_t>(st.st_size) > maximumBytes) {
        RuntimeLog::info(kLogComponent, "The saved aggregation is not ours to read; counting "
                                        "the stored history again.");
        return std::nullopt;
    }
    const auto text = readAll(fd->get(), maximumBytes);
    const auto identity = databaseIdentity(databasePath_);
    if (!text || !identity) {
        return std::nullopt;
    }
    const auto lineEnd = text->find('\n');
    if (lineEnd == std::string::npos ||
        std::string_view(*text).substr(0, lineEnd) != std::string_view(*identity)) {
        RuntimeLog::info(kLogComponent, "The saved aggregation counts another history file; "
                                        "counting the stored history again.");
        return std::nullopt;
    }
    try {
        return FrontendAggregationStore::decodeSavedState(
            std::string_view(*text).substr(lineEnd + 1));
    } catch (const JsonDecodingError& failure) {
        RuntimeLog::info(kLogComponent, std::string("The saved aggregation does not read (") +
                                            failure.what() +
                                            "); counting the stored history again.");
        return std::nullopt;
    }
}

bool SavedAggregationFile::save(const FrontendAggregationStore::SavedState& state) const {
    const auto identity = databaseIdentity(databasePath_);
    if (!identity || !inPrivateFolder(path_)) {
        return false;
    }
    std::string text;
    try {
        text = *identity + "\n" + FrontendAggregationStore::encodeSavedState(state);
    } catch (const JsonEncodingError&) {
        return false;
    }
    // The neighbour lies in the same folder, so the rename stays within one file system and
    // replaces the old file in one step. A leftover from an interrupted save goes first, because
    // O_EXCL refuses an existing name.
    const std::string next = path_ + ".new";
    ::unlink(next.c_str());
    std::string error;
    auto fd = openSharedFile(next, O_WRONLY | O_CREAT | O_EXCL, 0600, &error);
    if (!fd) {
        return false;
    }
    const bool written = writeAll(fd->get(), text);
    fd.reset();
    // Until the rename succeeds the previously saved file is untouched, so a failed save loses
    // only the new state.
    if (!written || ::rename(next.c_str(), path_.c_str()) != 0) {
        ::unlink(next.c_str());
        return false;
    }
    return true;
}

void SavedAggregationFile::remove() const {
    ::unlink(path_.c_str());
}

} // namespace voltaro
