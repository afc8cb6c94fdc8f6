/*
 * Checks that SourceFlags behaves like an independent list although copies share their contents.
 * The first test runs each kind of change on a copied ProcessDrain row and then on the original,
 * and the other side must keep its flags. The others cover comparison by content, also against a
 * plain vector, and copies changed on two threads at once.
 */
#include "core/source_flags.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/drain_snapshot.h"

namespace voltaro {
namespace {

using Flags = std::vector<std::string>;

// A row copied from another shares its flags; changing either leaves the other as it was.
TEST(SourceFlagsTest, ChangingACopyLeavesTheOriginal) {
    struct Case {
        const char* name;
        std::function<void(SourceFlags&)> change;
        Flags changed;
    };
    // One row for each way of changing a list. A new changing method on SourceFlags needs a row
    // here, since one that forgets to separate from its copies would alter their flags too.
    const Case cases[] = {
        {"emplace",
         [](SourceFlags& f) { f.emplace_back("live_dram"); },
         {"live_cpu_package", "responsibility_grouped", "live_dram"}},
        {"push",
         [](SourceFlags& f) { f.push_back("powermetrics"); },
         {"live_cpu_package", "responsibility_grouped", "powermetrics"}},
        {"reserve then emplace",
         [](SourceFlags& f) {
             // Reserving already counts as a change: it must not disturb the other copies, and the
             // flags present before must still be there when "x" is added.
             f.reserve(8);
             f.emplace_back("x");
         },
         {"live_cpu_package", "responsibility_grouped", "x"}},
        {"assign",
         [](SourceFlags& f) {
             const Flags other{"a"};
             f.assign(other.begin(), other.end());
         },
         {"a"}},
        {"clear", [](SourceFlags& f) { f.clear(); }, {}},
        {"replace",
         [](SourceFlags& f) {
             f = {"b", "c"};
         },
         {"b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessDrain original;
        original.sourceFlags = {"live_cpu_package", "responsibility_grouped"};
        // From here the two rows share one list until the change below.
        ProcessDrain copy = original;
        EXPECT_EQ(copy, original);
        c.change(copy.sourceFlags);
        EXPECT_EQ(copy.sourceFlags, c.changed);
        EXPECT_EQ(original.sourceFlags, (Flags{"live_cpu_package", "responsibility_grouped"}));
        // And the other way round: the original changed, the copy kept.
        ProcessDrain second = original;
        // The original still has its two flags here, as checked above, and now shares them with
        // second, so the same change is tried from the other side.
        c.change(original.sourceFlags);
        EXPECT_EQ(second.sourceFlags, (Flags{"live_cpu_package", "responsibility_grouped"}));
    }
}

TEST(SourceFlagsTest, EmptyAndFilledListsCompareByContent) {
    SourceFlags none;
    SourceFlags reserved;
    // An untouched list, one with room reserved and one that was filled and cleared may differ
    // inside, but they must compare equal.
    reserved.reserve(0);
    SourceFlags emptied{"a"};
    emptied.clear();
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none, reserved);
    EXPECT_EQ(none, emptied);
    EXPECT_EQ(none, Flags{});
    EXPECT_EQ(SourceFlags({"a", "b"}), SourceFlags(Flags{"a", "b"}));
    EXPECT_FALSE(SourceFlags({"a", "b"}) == SourceFlags({"b", "a"}));
    // A list that never held a flag must still give a valid empty range to loop over.
    EXPECT_EQ(none.begin(), none.end());
}

// Rows cross threads (the sampler hands them to the interface): copies changed on two threads at
// once each end with their own list.
TEST(SourceFlagsTest, CopiesChangedOnTwoThreadsStayApart) {
    const SourceFlags shared{"live_cpu_package"};
    auto work = [&shared](const char* flag, Flags& out) {
        for (int i = 0; i < 2000; ++i) {
            // Each pass copies the shared list while the other thread may be doing the same, then
            // changes the copy. The many passes make it likelier that the two threads overlap.
            SourceFlags mine = shared;
            mine.emplace_back(flag);
            out = mine.values();
        }
    };
    Flags first;
    Flags second;
    // std::thread copies its arguments, so std::ref is needed to let each thread write to its own
    // result.
    std::thread a(work, "a", std::ref(first));
    std::thread b(work, "b", std::ref(second));
    // The results may be read only after both joins. The joins also keep shared alive for as long
    // as the threads use it.
    a.join();
    b.join();
    EXPECT_EQ(first, (Flags{"live_cpu_package", "a"}));
    EXPECT_EQ(second, (Flags{"live_cpu_package", "b"}));
    EXPECT_EQ(shared, Flags{"live_cpu_package"});
}

} // namespace
} // namespace voltaro
