#include "core/error_text.h"

#include <cstring>

namespace voltaro {

std::string errorText(int errorNumber) {
    char buffer[256] = {};
    // GNU strerror_r returns the message, which may or may not live in the buffer.
    return std::string(::strerror_r(errorNumber, buffer, sizeof buffer));
}

} // namespace voltaro
