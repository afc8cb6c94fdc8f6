#pragma once

#include "platform/administrators.h"

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace voltaro::ipc {

// Who is on the other end of a Unix socket, as the kernel recorded it when the peer connected.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;

    bool operator==(const PeerCredentials&) const = default;
};

// SO_PEERCRED of a connected Unix socket; absent when the kernel cannot tell.
std::optional<PeerCredentials> peerCredentials(int fd);

// Decides whether a peer may use the helper's operations.
class PeerAuthorizer {
public:
    virtual ~PeerAuthorizer() = default;
    virtual bool isAuthorized(const PeerCredentials& peer) const = 0;
};

// Root and members of the administrators group: the first of the candidate groups that exists
// on this machine. Membership is read from the group database, through the peer's group, its
// account's primary group or its supplementary groups, and kept a few seconds per user.
class AdministratorsAuthorizer final : public PeerAuthorizer {
public:
    // Over the program's shared check (sudo, wheel, admin).
    AdministratorsAuthorizer();
    explicit AdministratorsAuthorizer(std::vector<std::string> candidateGroups);

    bool isAuthorized(const PeerCredentials& peer) const override;

    // The gid of the administrators group, or absent when none of the candidates exists.
    std::optional<gid_t> administratorsGroup() const;

private:
    std::unique_ptr<AdministratorsCheck> own_;
    const AdministratorsCheck& check_;
};

} // namespace voltaro::ipc
