#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace voltaro {

// The gid of the group `name` in the group database; none when there is no such group.
std::optional<gid_t> groupIdOf(const std::string& name);

// Whether the account of `uid` belongs to `group`, as its primary group or a supplementary one
// listed in the group database. An id without an account belongs to nothing.
bool accountBelongsTo(uid_t uid, gid_t group);

// The database reads an AdministratorsCheck makes; tests replace them.
struct AdministratorsLookups {
    std::function<std::optional<gid_t>(const std::string&)> groupId = groupIdOf;
    std::function<bool(uid_t, gid_t)> belongsTo = accountBelongsTo;
};

// Who counts as an administrator: root, and the members of the first of the candidate groups
// that exists on this machine. The group and each user's membership are read from the
// databases, which may be slow (a directory service) and which any local user can make us
// read by connecting; answers are therefore kept for a few seconds. Thread-safe.
class AdministratorsCheck {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Lookups = AdministratorsLookups;

    static constexpr std::chrono::seconds kKeep{5};

    explicit AdministratorsCheck(std::vector<std::string> candidateGroups,
                                 std::chrono::milliseconds keep = kKeep, Lookups lookups = {},
                                 Clock clock = {});

    // The check with the usual candidates (sudo, wheel, admin), shared by the whole program.
    static AdministratorsCheck& shared();

    // Root, a process running with the administrators group, or a member of it.
    bool isAdministrator(uid_t uid, gid_t gid) const;
    // The gid of the administrators group; none when no candidate exists.
    std::optional<gid_t> administratorsGroup() const;

private:
    struct Membership {
        gid_t group = 0;
        bool member = false;
        std::chrono::steady_clock::time_point readAt;
    };

    std::chrono::steady_clock::time_point now() const;

    const std::vector<std::string> candidateGroups_;
    const std::chrono::milliseconds keep_;
    const Lookups lookups_;
    const Clock clock_;
    mutable std::mutex mutex_;
    mutable std::optional<std::optional<gid_t>> group_;
    mutable std::chrono::steady_clock::time_point groupReadAt_;
    mutable std::map<uid_t, Membership> memberships_;
};

// AdministratorsCheck::shared().isAdministrator(uid, gid).
bool isAdministrator(uid_t uid, gid_t gid);

} // namespace voltaro
