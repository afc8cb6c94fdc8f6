#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace voltaro {

// Opens `path` (relative to `dirfd`, or AT_FDCWD) to read, without blocking and only when it is
// a regular file, as every /proc and /sys file is: a FIFO or device in its place can neither
// hold nor feed the reader. `extraFlags` adds open flags (O_NOFOLLOW). The descriptor, or -1
// (errno EINVAL where the file is not regular).
int openRegularFileAt(int dirfd, const char* path, int extraFlags = 0);

// Reads an open file from its start into `buffer`, again at every call (a /proc or sysfs file
// then answers afresh); returns the bytes read, or -1.
ssize_t readFromStart(int fd, char* buffer, std::size_t size);

// Reads an open file whole from its start into `out` (its storage is reused), up to `maxBytes`;
// false, with `out` empty, where a read fails.
bool readWholeFromStart(int fd, std::size_t maxBytes, std::string& out);

// Reads a small file (a sysfs attribute, /proc/stat) whole, up to `maxBytes`; absent when it
// cannot be opened, is not a regular file or a read fails. Sysfs files must be read in one pass
// like this: their size on disk is meaningless. The file is opened without blocking and read only
// when it is regular, so a FIFO or device planted in its place cannot block or feed the reader.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxBytes);

// The same into `out`, whose storage is kept from call to call (a file read every cycle); false,
// with `out` empty, where the plain form gives nothing.
bool readSmallFileInto(const std::string& path, std::size_t maxBytes, std::string& out);

// The same as readSmallFile, for a file that must be a regular one (a desktop entry, an icon).
std::optional<std::string> readSmallRegularFile(const std::string& path, std::size_t maxBytes);

// The same with trailing white space (' ', '\t', '\n', '\r') removed.
std::optional<std::string> readAttributeText(const std::string& path, std::size_t maxBytes = 4096);

// Calls `visit(std::string_view name)` for each entry of the folder at `path` but "." and "..",
// in the folder's own order; false where the folder cannot be opened or read. The entries are
// read straight into a buffer on the stack: a directory stream allocates one of its own, 32 KiB,
// at every listing, and /proc and a power supply folder are listed every cycle.
bool forEachFolderEntry(const char* path, void (*visit)(void* context, std::string_view name),
                        void* context);
template <typename Visit> bool forEachFolderEntry(const char* path, Visit&& visit) {
    return forEachFolderEntry(
        path, [](void* context, std::string_view name) { (*static_cast<Visit*>(context))(name); },
        &visit);
}

// Removes the trailing white space (' ', '\t', '\n', '\r') that ends a sysfs attribute.
void trimTrailingBlanks(std::string& text);

} // namespace voltaro
