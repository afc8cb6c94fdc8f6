#include "ipc/peer_credentials.h"

#include <algorithm>
#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace voltaro::ipc {

namespace {

// The passwd and group calls want a caller buffer; grow it while they report ERANGE.
constexpr std::size_t kInitialBuffer = 1024;
constexpr std::size_t kMaxBuffer = 1 << 20;

std::optional<gid_t> groupId(const std::string& name) {
    std::vector<char> buffer(kInitialBuffer);
    while (true) {
        group entry{};
        group* found = nullptr;
        const int rc = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < kMaxBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr) {
            return std::nullopt;
        }
        return found->gr_gid;
    }
}

struct Account {
    std::string name;
    gid_t primaryGroup = 0;
};

std::optional<Account> account(uid_t uid) {
    std::vector<char> buffer(kInitialBuffer);
    while (true) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < kMaxBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr) {
            return std::nullopt;
        }
        return Account{found->pw_name, found->pw_gid};
    }
}

bool accountIsMember(const Account& who, gid_t group) {
    if (who.primaryGroup == group) {
        return true;
    }
    std::vector<gid_t> groups(64);
    while (true) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(who.name.c_str(), who.primaryGroup, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            break;
        }
        // Too small: `count` now holds the number needed.
        if (count <= static_cast<int>(groups.size()) || count > 65536) {
            return false;
        }
        groups.resize(static_cast<std::size_t>(count));
    }
    return std::find(groups.begin(), groups.end(), group) != groups.end();
}

} // namespace

std::optional<PeerCredentials> peerCredentials(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials) {
        return std::nullopt;
    }
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

AdministratorsAuthorizer::AdministratorsAuthorizer()
    : AdministratorsAuthorizer({"sudo", "wheel", "admin"}) {}

AdministratorsAuthorizer::AdministratorsAuthorizer(std::vector<std::string> candidateGroups)
    : candidateGroups_(std::move(candidateGroups)) {}

std::optional<gid_t> AdministratorsAuthorizer::administratorsGroup() const {
    for (const auto& name : candidateGroups_) {
        if (auto gid = groupId(name)) {
            return gid;
        }
    }
    return std::nullopt;
}

bool AdministratorsAuthorizer::isAuthorized(const PeerCredentials& peer) const {
    if (peer.uid == 0) {
        return true;
    }
    const auto admins = administratorsGroup();
    if (!admins) {
        return false;
    }
    if (peer.gid == *admins) {
        return true;
    }
    const auto who = account(peer.uid);
    return who && accountIsMember(*who, *admins);
}

} // namespace voltaro::ipc
