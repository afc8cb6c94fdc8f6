// What sets apart rows that show the same name.

#include "naming/row_distinction.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace voltaro {
namespace {

// Builds a row from the three fields the distinctions are drawn from and leaves the rest at their
// defaults. Passing std::nullopt as the key gives a row with no key at all, which is not the same
// as a key that names no user, such as process:3.
ProcessDrain row(std::int64_t pid, std::string name, std::optional<std::string> key) {
    ProcessDrain p;
    p.pid = pid;
    p.name = std::move(name);
    p.processGroupKey = std::move(key);
    return p;
}

// Stands in for the system's user lookup, so the expected labels do not depend on the accounts of
// the machine running the tests. Ids other than 1000 and 1001 give nullopt, which is how the cases
// reach the numeric form: 1002 becomes "user 1002".
std::optional<std::string> users(std::int64_t uid) {
    if (uid == 1000) {
        return "alice";
    }
    if (uid == 1001) {
        return "bob";
    }
    return std::nullopt;
}

// The cases run from rows that need no label, through folder, user, session and service, down to
// the pid as the last resort. Where two things differ at once the case settles which is said: the
// sleep rows of users 1001 and 1002 also sit in sessions 8 and 9, yet the label is the user.
TEST(RowDistinctionTest, SaysTheFirstThingThatDiffers) {
    struct Case {
        const char* what;
        // Pids must be unique within a case, because the results are collected in a map keyed by
        // pid and a repeated one would be dropped by emplace.
        std::vector<ProcessDrain> rows;
        // By pid; rows without an entry get none.
        std::map<std::int64_t, std::string> expected;
    };
    // Long folders are cut from the front: /home/alice/projects/voltaro/a/bin becomes "…/a/bin",
    // since the shared start tells nothing, while the short /usr/bin stays whole. The key
    // process:3 carries neither user nor session, so that case falls to pids for all three rows,
    // even for the two whose users differ. The user "?" is no number, so that pair falls to
    // sessions 8 and 9. Services are named by the last part of their path, but two vte-spawn
    // scopes differ only in a generated name, so their rows show the pid instead.
    const std::vector<Case> cases = {
        {"names of their own",
         {row(1, "/usr/bin/bash", "program:1000:session-1:/usr/bin/bash"),
          row(2, "/usr/bin/vim", "program:1000:session-1:/usr/bin/vim")},
         {}},
        {"two folders",
         {row(1, "/a/napper", "program:1000:session-3:/a/napper"),
          row(2, "/b/napper", "program:1000:session-3:/b/napper")},
         {{1, "/a"}, {2, "/b"}}},
        {"long folders show the ends that differ",
         {row(1, "/home/alice/projects/voltaro/a/bin/tool",
              "program:1000:session-3:/home/alice/projects/voltaro/a/bin/tool"),
          row(2, "/home/alice/projects/voltaro/b/bin/tool",
              "program:1000:session-3:/home/alice/projects/voltaro/b/bin/tool"),
          row(3, "/home/alice/projects/voltaro/bin/tool",
              "program:1000:session-3:/home/alice/projects/voltaro/bin/tool"),
          row(4, "/usr/bin/tool", "program:1000:session-3:/usr/bin/tool")},
         {{1, "…/a/bin"}, {2, "…/b/bin"}, {3, "…/voltaro/bin"}, {4, "/usr/bin"}}},
        {"a program in the root folder",
         {row(1, "/tool", "program:1000:session-3:/tool"),
          row(2, "/usr/bin/tool", "program:1000:session-3:/usr/bin/tool")},
         {{1, "/"}, {2, "/usr/bin"}}},
        {"two users, named where they can be",
         {row(1, "/usr/bin/sleep", "program:1001:session-8:/usr/bin/sleep"),
          row(2, "/usr/bin/sleep", "program:1002:session-9:/usr/bin/sleep")},
         {{1, "user bob"}, {2, "user 1002"}}},
        // A row whose key names no user may run as either: no user is said, none invented.
        {"a key without a user",
         {row(1, "/usr/bin/sleep", "program:1001:session-8:/usr/bin/sleep"),
          row(2, "/usr/bin/sleep", "program:1002:session-8:/usr/bin/sleep"),
          row(3, "/usr/bin/sleep", "process:3")},
         {{1, "pid 1"}, {2, "pid 2"}, {3, "pid 3"}}},
        {"a malformed user",
         {row(1, "/usr/bin/sleep", "program:1001:session-8:/usr/bin/sleep"),
          row(2, "/usr/bin/sleep", "program:?:session-9:/usr/bin/sleep")},
         {{1, "session 8"}, {2, "session 9"}}},
        {"two login sessions",
         {row(1, "/usr/bin/bash", "program:1000:session-4:/usr/bin/bash"),
          row(2, "/usr/bin/bash", "program:1000:session-7:/usr/bin/bash")},
         {{1, "session 4"}, {2, "session 7"}}},
        {"two services",
         {row(1, "/usr/bin/python3",
              "program:1000:/user.slice/user@1000.service/app.slice/a.service:/usr/bin/python3"),
          row(2, "/usr/bin/python3",
              "program:1000:/user.slice/user@1000.service/app.slice/b.service:/usr/bin/python3")},
         {{1, "a.service"}, {2, "b.service"}}},
        {"two terminal scopes show the process",
         {row(41, "/usr/bin/bash",
              "program:1000:/user.slice/user@1000.service/app.slice/vte-spawn-1.scope:"
              "/usr/bin/bash"),
          row(42, "/usr/bin/bash",
              "program:1000:/user.slice/user@1000.service/app.slice/vte-spawn-2.scope:"
              "/usr/bin/bash")},
         {{41, "pid 41"}, {42, "pid 42"}}},
        {"two applications of one name",
         {row(1, "/usr/bin/term", "application:1000:org.example.Term"),
          row(2, "/usr/bin/term", "application:1000:com.example.Term")},
         {{1, "org.example.Term"}, {2, "com.example.Term"}}},
        {"rows of older history have only their process",
         {row(5, "/usr/bin/bash", std::nullopt), row(6, "/usr/bin/bash", std::nullopt)},
         {{5, "pid 5"}, {6, "pid 6"}}},
    };
    for (const auto& c : cases) {
        // The source map is empty here, so a "pid 41" label can only come from the row's own pid.
        const auto distinctions = rowDistinctions(c.rows, {}, users);
        std::map<std::int64_t, std::string> got;
        // Distinctions are keyed by row id while the expectations are keyed by pid, so each label
        // is carried over through its row. A row without an entry is skipped, not treated as an
        // error: that is how the first case expects an empty map.
        for (const auto& r : c.rows) {
            if (const auto it = distinctions.find(r.id()); it != distinctions.end()) {
                got.emplace(r.pid, it->second);
            }
        }
        // Comparing whole maps also catches a label given to a row that should have none.
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

// Here one attribute for the whole set is not enough. In the first case row 3 shares its user with
// rows 1 and 2 and its folder with row 4, so it needs both, "user alice · /c". Row 4 is the only
// one of user 0 and row 1 the only one in /a, so one part is enough for them.
TEST(RowDistinctionTest, EachRowSaysWhatSetsItApartFromEveryOther) {
    struct Case {
        const char* what;
        std::vector<ProcessDrain> rows;
        std::map<std::int64_t, std::string> expected;
    };
    // In the second case /a is shared by users 1000 and 1001, so rows 1 and 3 add the user, while
    // /b and /c occur once and stand alone. In the third, rows 7 and 8 agree in user, session and
    // folder and fall to their pids, which does not force a pid on row 9.
    const std::vector<Case> cases = {
        {"another user's row does not label the rest by their user",
         {row(1, "/a/voltaro", "program:1000:session-3:/a/voltaro"),
          row(2, "/b/voltaro", "program:1000:session-3:/b/voltaro"),
          row(3, "/c/voltaro", "program:1000:session-3:/c/voltaro"),
          row(4, "/c/voltaro", "program:0:session-9:/c/voltaro")},
         {{1, "/a"}, {2, "/b"}, {3, "user alice · /c"}, {4, "user 0"}}},
        {"owner for some, folder for others, both where needed",
         {row(1, "/a/tool", "program:1000:session-3:/a/tool"),
          row(2, "/b/tool", "program:1000:session-3:/b/tool"),
          row(3, "/a/tool", "program:1001:session-3:/a/tool"),
          row(4, "/c/tool", "program:1001:session-3:/c/tool")},
         {{1, "user alice · /a"}, {2, "/b"}, {3, "user bob · /a"}, {4, "/c"}}},
        {"alike in all but the process",
         {row(7, "/a/tool", "program:1000:session-3:/a/tool"),
          row(8, "/a/tool", "program:1000:session-3:/a/tool"),
          row(9, "/b/tool", "program:1000:session-3:/b/tool")},
         {{7, "pid 7"}, {8, "pid 8"}, {9, "/b"}}},
    };
    for (const auto& c : cases) {
        const auto distinctions = rowDistinctions(c.rows, {}, users);
        std::map<std::int64_t, std::string> got;
        for (const auto& r : c.rows) {
            if (const auto it = distinctions.find(r.id()); it != distinctions.end()) {
                got.emplace(r.pid, it->second);
            }
        }
        EXPECT_EQ(got, c.expected) << c.what;
        // Checked apart from the exact texts: the set has as many labels as there are rows only if
        // every row got one and no two are equal. A case added here must therefore expect a label
        // for each of its rows.
        std::set<std::string> labels;
        for (const auto& [pid, label] : got) {
            labels.insert(label);
        }
        EXPECT_EQ(labels.size(), c.rows.size()) << c.what;
    }
}

// The same id 1000 gives "user alice" or "user 1000" depending on the lookup passed, so a missing
// lookup must be accepted as well as one that does not know the id.
TEST(RowDistinctionTest, AUserIsNamedWhereTheNameIsKnown) {
    EXPECT_EQ(userLabel(1000, users), "user alice");
    EXPECT_EQ(userLabel(1002, users), "user 1002");
    EXPECT_EQ(userLabel(1000, {}), "user 1000");
}

TEST(RowDistinctionTest, AGroupedRowShowsTheProcessItIsDrawnFrom) {
    const std::string scope = "program:1000:/user.slice/user@1000.service/app.slice/";
    // The negative pids are those of grouped rows, which stand for several processes and belong to
    // no real one. The keys differ only in their scopes, so the label has to come from a pid.
    const std::vector<ProcessDrain> rows = {
        row(-1000123, "/usr/bin/bash", scope + "vte-spawn-1.scope:/usr/bin/bash"),
        row(-1000456, "/usr/bin/bash", scope + "vte-spawn-2.scope:/usr/bin/bash")};
    // Maps a grouped row's id to the real process behind it. Only the first row gets an entry, so
    // the second shows what happens when there is none.
    StringMap<ProcessDrain> sources;
    sources.emplace(rows[0].id(), row(71, "/usr/bin/bash", std::nullopt));
    const auto distinctions = rowDistinctions(rows, sources, {});
    // The label is taken from the source, pid 71, and not from the row's own -1000123.
    EXPECT_EQ(distinctions.at(rows[0].id()), "pid 71");
    // No real process to name: nothing rather than a synthetic id.
    EXPECT_FALSE(distinctions.contains(rows[1].id()));
}

} // namespace
} // namespace voltaro
