#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace voltaro {

// The login name of a user id from the password database; none for an id without an entry.
// Answers are kept for the life of the program: names of running users do not change.
std::optional<std::string> userNameOf(std::int64_t uid);

} // namespace voltaro
