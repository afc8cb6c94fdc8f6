#include "platform/file_read.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace voltaro {

namespace {

std::optional<std::string> readWhole(int fd, std::size_t maxBytes);

} // namespace

std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxBytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    return readWhole(fd, maxBytes);
}

std::optional<std::string> readSmallRegularFile(const std::string& path, std::size_t maxBytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    return readWhole(fd, maxBytes);
}

namespace {

// Reads `fd` up to `maxBytes` and closes it.
std::optional<std::string> readWhole(int fd, std::size_t maxBytes) {
    std::string text;
    std::array<char, 4096> buffer{};
    bool failed = false;
    while (text.size() < maxBytes) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (failed) {
        return std::nullopt;
    }
    if (text.size() > maxBytes) {
        text.resize(maxBytes);
    }
    return text;
}

} // namespace

std::optional<std::string> readAttributeText(const std::string& path, std::size_t maxBytes) {
    auto text = readSmallFile(path, maxBytes);
    if (!text) {
        return std::nullopt;
    }
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text->empty() && isBlank(text->back())) {
        text->pop_back();
    }
    return text;
}

} // namespace voltaro
