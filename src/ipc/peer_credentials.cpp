/*
 * Reads the identity the kernel holds for a socket's peer, and answers whether that user and group
 * count as an administrator by asking an AdministratorsCheck, either the shared one or one owned
 * here.
 */
#include "ipc/peer_credentials.h"

#include <sys/socket.h>

namespace voltaro::ipc {

std::optional<PeerCredentials> peerCredentials(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // A length other than the full structure is treated as failure, so partly filled credentials
    // are never returned.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials) {
        return std::nullopt;
    }
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

AdministratorsAuthorizer::AdministratorsAuthorizer() : check_(AdministratorsCheck::shared()) {}

// check_ refers to the object own_ holds, so own_ has to be initialized first and must not be
// replaced afterwards.
AdministratorsAuthorizer::AdministratorsAuthorizer(std::vector<std::string> candidateGroups)
    : own_(std::make_unique<AdministratorsCheck>(std::move(candidateGroups))), check_(*own_) {}

std::optional<gid_t> AdministratorsAuthorizer::administratorsGroup() const {
    return check_.administratorsGroup();
}

bool AdministratorsAuthorizer::isAuthorized(const PeerCredentials& peer) const {
    return check_.isAdministrator(peer.uid, peer.gid);
}

} // namespace voltaro::ipc
