/*
 * Decides whether a user is an administrator by asking the system's account and group databases,
 * and remembers the answers for a limited time. Root passes before any lookup; otherwise the group
 * is found first, then compared with the caller's gid, and only then is the user's membership
 * looked up. One mutex guards both caches but is released during the lookups, so two callers may
 * read the same answer at once and the later one stores its result last.
 */
#include "platform/administrators.h"

#include "platform/user_names.h"

#include <algorithm>
#include <cerrno>
#include <grp.h>

namespace voltaro {
namespace {

// getgrnam_r wants a caller buffer; it grows while the call reports ERANGE.
constexpr std::size_t kInitialBuffer = 1024;
constexpr std::size_t kMaxBuffer = 1 << 20;
constexpr int kMaxGroups = 65536;

} // namespace

std::optional<gid_t> groupIdOf(const std::string& name) {
    std::vector<char> buffer(kInitialBuffer);
    while (true) {
        group entry{};
        group* found = nullptr;
        const int rc = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        // The buffer doubles from 1024 bytes up to 1048576. If even that is too small, the group
        // counts as not found.
        if (rc == ERANGE && buffer.size() < kMaxBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A name that does not exist is reported as success with a null result, so both have to be
        // checked.
        if (rc != 0 || found == nullptr) {
            return std::nullopt;
        }
        return found->gr_gid;
    }
}

bool accountBelongsTo(uid_t uid, gid_t group) {
    const auto account = userAccountOf(uid);
    if (!account) {
        return false;
    }
    if (account->primaryGroup == group) {
        return true;
    }
    std::vector<gid_t> groups(64);
    while (true) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(account->name.c_str(), account->primaryGroup, groups.data(), &count) >=
            0) {
            groups.resize(static_cast<std::size_t>(count));
            break;
        }
        // Too small: `count` now holds the number needed.
        if (count <= static_cast<int>(groups.size()) || count > kMaxGroups) {
            return false;
        }
        groups.resize(static_cast<std::size_t>(count));
    }
    return std::find(groups.begin(), groups.end(), group) != groups.end();
}

AdministratorsCheck::AdministratorsCheck(std::vector<std::string> candidateGroups,
                                         std::chrono::milliseconds keep, Lookups lookups,
                                         Clock clock)
    : candidateGroups_(std::move(candidateGroups)), keep_(keep), lookups_(std::move(lookups)),
      clock_(std::move(clock)) {}

AdministratorsCheck& AdministratorsCheck::shared() {
    // Never deleted, so threads still running while the program exits can go on using it.
    static auto* check = new AdministratorsCheck({"sudo", "wheel", "admin"});
    return *check;
}

std::chrono::steady_clock::time_point AdministratorsCheck::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::optional<gid_t> AdministratorsCheck::administratorsGroup() const {
    const auto at = now();
    {
        std::lock_guard lock(mutex_);
        // The outer optional says whether a lookup was made, the inner one whether a group exists,
        // so "no such group" is remembered too.
        if (group_ && at - groupReadAt_ < keep_) {
            return *group_;
        }
    }
    // Read without the lock: a slow database holds up no other caller's cached answer.
    std::optional<gid_t> found;
    for (const auto& name : candidateGroups_) {
        if ((found = lookups_.groupId(name))) {
            break;
        }
    }
    std::lock_guard lock(mutex_);
    group_ = found;
    // The time from before the lookup is stored, so a slow read shortens the time the answer is
    // kept.
    groupReadAt_ = at;
    return found;
}

bool AdministratorsCheck::isAdministrator(uid_t uid, gid_t gid) const {
    if (uid == 0) {
        return true;
    }
    const auto group = administratorsGroup();
    if (!group) {
        return false;
    }
    if (gid == *group) {
        return true;
    }
    const auto at = now();
    {
        std::lock_guard lock(mutex_);
        const auto known = memberships_.find(uid);
        // An answer obtained for a different administrators group does not count, even if it is
        // recent.
        if (known != memberships_.end() && known->second.group == *group &&
            at - known->second.readAt < keep_) {
            return known->second.member;
        }
    }
    const bool member = lookups_.belongsTo(uid, *group);
    std::lock_guard lock(mutex_);
    // Only users who connected recently are kept.
    std::erase_if(memberships_,
                  [&](const auto& entry) { return at - entry.second.readAt >= keep_; });
    memberships_[uid] = Membership{*group, member, at};
    return member;
}

bool isAdministrator(uid_t uid, gid_t gid) {
    return AdministratorsCheck::shared().isAdministrator(uid, gid);
}

} // namespace voltaro
