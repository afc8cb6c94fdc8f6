/*
 * Reads small files and lists folders through bare descriptors; every file read by path passes
 * through one opener that turns away all but regular files. The path forms open, read in a loop
 * and close again, while the forms that take a descriptor leave it open and read by absolute
 * offset, so its file position neither matters nor moves. A text cut at the byte limit counts as
 * success.
 */
#include "platform/file_read.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace voltaro {

int openRegularFileAt(int dirfd, const char* path, int extraFlags) {
    // Without O_NONBLOCK the open itself would wait on a FIFO that has no writer, before fstat
    // could tell what it is. O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = ::openat(dirfd, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extraFlags);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // Set after the close, which may change errno itself. A failed fstat is reported with the
        // same value.
        errno = EINVAL;
        return -1;
    }
    return fd;
}

namespace {

// Reads `fd` up to `maxBytes` into `out` (its storage is reused), from `offset` on when one is
// given, from where the file stands otherwise.
bool readWhole(int fd, std::size_t maxBytes, std::string& out, std::optional<off_t> offset) {
    out.clear();
    bool failed = false;
    while (out.size() < maxBytes) {
        const std::size_t before = out.size();
        // With maxBytes 10000 and full reads the chunks are 4096, 4096 and 1808, so the text never
        // outgrows the limit.
        const std::size_t chunk = std::min<std::size_t>(4096, maxBytes - before);
        out.resize(before + chunk);
        const ssize_t n =
            offset ? ::pread(fd, out.data() + before, chunk, *offset + static_cast<off_t>(before))
                   : ::read(fd, out.data() + before, chunk);
        if (n < 0 && errno == EINTR) {
            // Takes back the room added for this chunk, as the next round counts the bytes read so
            // far from the size.
            out.resize(before);
            continue;
        }
        if (n <= 0) {
            out.resize(before);
            failed = n < 0;
            break;
        }
        // A short read does not end the loop, only a read of 0 does: 100 bytes out of 4096 shrink
        // the text to before + 100, and the next read goes on from there.
        out.resize(before + static_cast<std::size_t>(n));
    }
    if (failed) {
        out.clear();
    }
    return !failed;
}

} // namespace

ssize_t readFromStart(int fd, char* buffer, std::size_t size) {
    std::size_t total = 0;
    while (total < size) {
        const std::size_t asked = size - total;
        const ssize_t n = ::pread(fd, buffer + total, asked, static_cast<off_t>(total));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        total += static_cast<std::size_t>(n);
        // Here a short read is taken as the end, which spares the further call that would return
        // 0: a 5-byte attribute costs one pread. A full buffer does not tell whether the file has
        // more.
        if (static_cast<std::size_t>(n) < asked) {
            break;
        }
    }
    return static_cast<ssize_t>(total);
}

bool readSmallFileInto(const std::string& path, std::size_t maxBytes, std::string& out) {
    const int fd = openRegularFileAt(AT_FDCWD, path.c_str());
    if (fd < 0) {
        out.clear();
        return false;
    }
    const bool read = readWhole(fd, maxBytes, out, std::nullopt);
    ::close(fd);
    return read;
}

bool readWholeFromStart(int fd, std::size_t maxBytes, std::string& out) {
    return readWhole(fd, maxBytes, out, off_t{0});
}

std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxBytes) {
    // Attributes are read by the dozen each cycle and are a few bytes long: read into a buffer
    // the thread keeps, and hand back a string of the text's own size rather than of the read's.
    thread_local std::string buffer;
    if (!readSmallFileInto(path, maxBytes, buffer)) {
        return std::nullopt;
    }
    std::optional<std::string> text(buffer);
    // A large file read once (a desktop entry) leaves no large buffer behind.
    if (buffer.capacity() > 16384) {
        // The swap gives up the storage, where clear() would keep its capacity.
        std::string().swap(buffer);
    }
    return text;
}

std::optional<std::string> readSmallRegularFile(const std::string& path, std::size_t maxBytes) {
    return readSmallFile(path, maxBytes);
}

std::optional<std::string> readAttributeText(const std::string& path, std::size_t maxBytes) {
    auto text = readSmallFile(path, maxBytes);
    if (!text) {
        return std::nullopt;
    }
    trimTrailingBlanks(*text);
    return text;
}

bool forEachFolderEntry(const char* path, void (*visit)(void* context, std::string_view name),
                        void* context) {
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    alignas(dirent64) char buffer[16384];
    bool read = true;
    for (;;) {
        const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // 0 is the end of the folder. On an error the result is false, though entries from
            // earlier rounds have already been visited.
            read = n == 0;
            break;
        }
        for (ssize_t offset = 0; offset < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
            offset += entry->d_reclen;
            // The name points into the buffer, which the next getdents64 overwrites: a visitor
            // that keeps it must copy it.
            const std::string_view name(entry->d_name);
            if (name != "." && name != "..") {
                visit(context, name);
            }
        }
    }
    ::close(fd);
    return read;
}

void trimTrailingBlanks(std::string& text) {
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && isBlank(text.back())) {
        text.pop_back();
    }
}

} // namespace voltaro
