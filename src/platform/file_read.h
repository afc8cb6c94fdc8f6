#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace voltaro {

// Reads a small file (a sysfs attribute, /proc/stat) whole, up to `maxBytes`; absent when it
// cannot be opened or a read fails. Sysfs files must be read in one pass like this: their size
// on disk is meaningless.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxBytes);

// The same for a file that must be a regular one (a desktop entry, an icon): opened without
// blocking and read only when it is regular, so a FIFO or device planted in its place cannot
// block or feed the reader.
std::optional<std::string> readSmallRegularFile(const std::string& path, std::size_t maxBytes);

// The same with trailing white space (' ', '\t', '\n', '\r') removed.
std::optional<std::string> readAttributeText(const std::string& path, std::size_t maxBytes = 4096);

} // namespace voltaro
