#include "platform/administrators.h"
#include "platform/user_names.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

namespace voltaro {
namespace {

using namespace std::chrono_literals;

constexpr gid_t kWheel = 10;
constexpr uid_t kAlice = 1000;
constexpr gid_t kAliceGroup = 1000;
constexpr uid_t kBob = 1001;

// Databases that say who is in which group and count how often they were asked.
struct CountedDatabase {
    std::map<std::string, gid_t> groups{{"wheel", kWheel}};
    std::map<uid_t, bool> members{{kAlice, true}, {kBob, false}};
    int groupReads = 0;
    int memberReads = 0;
    std::chrono::steady_clock::time_point now{};

    AdministratorsCheck check() {
        AdministratorsCheck::Lookups lookups;
        lookups.groupId = [this](const std::string& name) -> std::optional<gid_t> {
            ++groupReads;
            const auto it = groups.find(name);
            return it == groups.end() ? std::nullopt : std::optional<gid_t>(it->second);
        };
        lookups.belongsTo = [this](uid_t uid, gid_t group) {
            ++memberReads;
            return group == kWheel && members[uid];
        };
        return AdministratorsCheck({"sudo", "wheel", "admin"}, 5s, lookups, [this] { return now; });
    }
};

TEST(AdministratorsCheck, AnswersAreKeptAFewSecondsPerUser) {
    CountedDatabase db;
    const auto check = db.check();
    // Root is asked nothing; a process running with the group needs only the group.
    EXPECT_TRUE(check.isAdministrator(0, 0));
    EXPECT_EQ(db.groupReads + db.memberReads, 0);
    EXPECT_TRUE(check.isAdministrator(kBob, kWheel));
    EXPECT_EQ(db.memberReads, 0);
    // "sudo" is missing, "wheel" decides: two group reads, then none while the answer is fresh.
    EXPECT_EQ(db.groupReads, 2);

    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(check.isAdministrator(kAlice, kAliceGroup));
        EXPECT_FALSE(check.isAdministrator(kBob, kAliceGroup));
        db.now += 1s;
    }
    EXPECT_EQ(db.groupReads, 2);
    EXPECT_EQ(db.memberReads, 2);

    // Past the keeping time the databases decide again: Alice left the group.
    db.members[kAlice] = false;
    db.now += 5s;
    EXPECT_FALSE(check.isAdministrator(kAlice, kAliceGroup));
    EXPECT_EQ(db.groupReads, 4);
    EXPECT_EQ(db.memberReads, 3);

    // Without any of the groups nobody but root is one, and nobody's membership is read.
    db.groups.clear();
    db.now += 5s;
    EXPECT_FALSE(check.isAdministrator(kBob, kWheel));
    EXPECT_TRUE(check.isAdministrator(0, 0));
    EXPECT_EQ(db.memberReads, 3);
    EXPECT_EQ(check.administratorsGroup(), std::nullopt);
}

TEST(AdministratorsCheck, TheDatabasesOfThisMachine) {
    const auto root = userAccountOf(0);
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->name, "root");
    EXPECT_EQ(root->primaryGroup, 0u);
    EXPECT_EQ(userNameOf(0), std::optional<std::string>("root"));
    // An id without an account, and ids that are no user id at all.
    EXPECT_EQ(userAccountOf(4000000), std::nullopt);
    EXPECT_EQ(userNameOf(4000000), std::nullopt);
    EXPECT_EQ(userNameOf(-1), std::nullopt);
    EXPECT_EQ(userNameOf(std::int64_t{1} << 40), std::nullopt);

    EXPECT_EQ(groupIdOf("root"), std::optional<gid_t>(0));
    EXPECT_EQ(groupIdOf("voltaro-no-such-group"), std::nullopt);
    EXPECT_TRUE(accountBelongsTo(0, 0));
    EXPECT_FALSE(accountBelongsTo(4000000, 0));
}

} // namespace
} // namespace voltaro
