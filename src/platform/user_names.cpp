/*
 * Looks users up in the password database. userAccountOf asks each time, while userNameOf keeps
 * the first answer for an id, a missing one included, in a map under a lock.
 */
#include "platform/user_names.h"

#include <pwd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

namespace voltaro {
namespace {

// getpwuid_r wants a caller buffer; it grows while the call reports ERANGE.
constexpr std::size_t kInitialBuffer = 1024;
// Doubling from 1024 reaches this 1 MiB limit after ten steps; an entry that still does not fit
// counts as missing.
constexpr std::size_t kMaxBuffer = 1 << 20;

} // namespace

std::optional<UserAccount> userAccountOf(uid_t uid) {
    std::vector<char> buffer(kInitialBuffer);
    while (true) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < kMaxBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // An id without an entry gives rc 0 and a null found, so both are tested.
        if (rc != 0 || found == nullptr || found->pw_name == nullptr) {
            return std::nullopt;
        }
        // The entry's strings lie in buffer, so the name is copied before buffer goes away.
        return UserAccount{found->pw_name, found->pw_gid};
    }
}

std::optional<std::string> userNameOf(std::int64_t uid) {
    // The id (uid_t)-1 is reserved to mean no user; with a 32-bit uid_t the greatest id accepted
    // is 4294967294.
    if (uid < 0 || uid > static_cast<std::int64_t>(static_cast<uid_t>(-1) - 1)) {
        return std::nullopt;
    }
    static std::mutex lock;
    static std::map<std::int64_t, std::optional<std::string>> known;
    std::lock_guard guard(lock);
    const auto [it, inserted] = known.try_emplace(uid);
    if (inserted) {
        if (auto account = userAccountOf(static_cast<uid_t>(uid))) {
            it->second = std::move(account->name);
        }
    }
    return it->second;
}

} // namespace voltaro
