#include "ipc/peer_credentials.h"
#include "platform/shared_file.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace voltaro::ipc {
namespace {

TEST(PeerCredentials, ReportsTheConnectedProcess) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd a(fds[0]);
    UniqueFd b(fds[1]);
    const auto peer = peerCredentials(a.get());
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_EQ(peer->uid, ::geteuid());
    EXPECT_EQ(peer->gid, ::getegid());
}

TEST(PeerCredentials, AbsentForSomethingThatIsNotASocket) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd a(fds[0]);
    UniqueFd b(fds[1]);
    EXPECT_FALSE(peerCredentials(a.get()).has_value());
}

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

TEST(AdministratorsAuthorizer, RootIsAlwaysServed) {
    const AdministratorsAuthorizer noGroups(std::vector<std::string>{});
    EXPECT_TRUE(noGroups.isAuthorized(PeerCredentials{1, 0, 0}));
    EXPECT_FALSE(noGroups.isAuthorized(PeerCredentials{1, kNobody, kNoGroup}));
    EXPECT_FALSE(noGroups.administratorsGroup().has_value());
}

TEST(AdministratorsAuthorizer, TheFirstExistingCandidateGroupDecides) {
    // "root" exists everywhere with gid 0; the missing name before it is skipped.
    const AdministratorsAuthorizer authorizer({"voltaro-no-such-group", "root"});
    ASSERT_EQ(authorizer.administratorsGroup(), std::optional<gid_t>(0));
    // A peer running with the administrators group as its group is a member.
    EXPECT_TRUE(authorizer.isAuthorized(PeerCredentials{1, kNobody, 0}));
    // An ordinary peer is not.
    EXPECT_FALSE(authorizer.isAuthorized(PeerCredentials{1, kNobody, kNoGroup}));
    // A uid without an account is not, unless its group says so.
    EXPECT_FALSE(authorizer.isAuthorized(PeerCredentials{1, 4000000, 4000000}));
}

TEST(AdministratorsAuthorizer, AnAccountsGroupInTheDatabaseCounts) {
    // The peer's credentials carry another group, so only the database lookup can say yes.
    const passwd* account = ::getpwuid(1);
    if (account == nullptr || account->pw_gid == kNoGroup ||
        ::getgrgid(account->pw_gid) == nullptr) {
        GTEST_SKIP() << "no account with uid 1 on this machine";
    }
    const AdministratorsAuthorizer authorizer({::getgrgid(account->pw_gid)->gr_name});
    EXPECT_TRUE(authorizer.isAuthorized(PeerCredentials{1, 1, kNoGroup}));
    EXPECT_FALSE(authorizer.isAuthorized(PeerCredentials{1, kNobody, kNoGroup}));
}

TEST(AdministratorsAuthorizer, SupplementaryMembershipCounts) {
    // Find a group that lists a member whose own group is another one.
    std::optional<std::pair<std::string, uid_t>> found;
    ::setgrent();
    while (const group* entry = ::getgrent()) {
        for (char** member = entry->gr_mem; member && *member && !found; ++member) {
            const passwd* account = ::getpwnam(*member);
            if (account != nullptr && account->pw_uid != 0 && account->pw_gid != entry->gr_gid) {
                found = std::make_pair(std::string(entry->gr_name), account->pw_uid);
            }
        }
        if (found) {
            break;
        }
    }
    ::endgrent();
    if (!found) {
        GTEST_SKIP() << "no group on this machine lists a supplementary member";
    }
    const AdministratorsAuthorizer authorizer({found->first});
    EXPECT_TRUE(authorizer.isAuthorized(PeerCredentials{1, found->second, kNoGroup}));
}

} // namespace
} // namespace voltaro::ipc
