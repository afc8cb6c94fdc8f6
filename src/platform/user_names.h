#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace voltaro {

// A user's entry in the password database.
struct UserAccount {
    std::string name;
    gid_t primaryGroup = 0;
};

// The password database entry of `uid`, read anew at each call; none for an id without one.
std::optional<UserAccount> userAccountOf(uid_t uid);

// The login name of a user id from the password database; none for an id without an entry.
// Answers are kept for the life of the program: names of running users do not change.
std::optional<std::string> userNameOf(std::int64_t uid);

} // namespace voltaro
