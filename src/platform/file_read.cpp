#include "platform/file_read.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace voltaro {

std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxBytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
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
