#include "platform/energy_counters.h"
#include "support/sys_tree_copy.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace voltaro {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(VOLTARO_FIXTURES_DIR) / "sys";

using testing::SysTreeCopy;

// A zone's counter in a tree copy.
std::string counter(const std::string& zone) {
    return "class/powercap/" + zone + "/energy_uj";
}

// Replaces a zone's counter with something that opens but cannot be read.
void makeUnreadable(const SysTreeCopy& tree, const std::string& zone) {
    fs::remove(tree.path(counter(zone)));
    fs::create_directory(tree.path(counter(zone)));
}

EnergyChannelSample channel(const char* name, std::int64_t value) {
    return {std::string("Energy Model"), std::string(name), std::string("uJ"), value};
}

TEST(RaplEnergyCounters, MapsCoreUncoreDramAndPlatformZonesOfALaptop) {
    RaplEnergyCounters counters((kFixtures / "rapl-laptop").string());
    ASSERT_TRUE(counters.hasChannels());
    // Package and the MMIO copy of the package are not components of their own; psys is the
    // whole machine.
    const std::vector<EnergyChannelSample> expected{
        channel("CPU Energy", 262142810231),
        channel("GPU Energy", 1733551930),
        channel("DRAM Energy", 5120934455),
        channel("System Energy", 95531187004),
    };
    EXPECT_EQ(counters.sample(), expected);
}

TEST(RaplEnergyCounters, EverySocketGivesItsOwnChannel) {
    RaplEnergyCounters counters((kFixtures / "rapl-server").string());
    const std::vector<EnergyChannelSample> expected{
        channel("DRAM Energy", 33104288173),
        channel("DRAM Energy", 31877142002),
    };
    EXPECT_EQ(counters.sample(), expected);
}

TEST(RaplEnergyCounters, UnwrapsACounterPastTheTopOfItsRange) {
    // The core counter was 518619 uJ below max_energy_range_uj; a second later it reads 4981619:
    // 5.5 J passed, not a drop.
    SysTreeCopy tree("rapl-laptop");
    RaplEnergyCounters counters(tree.root());
    ASSERT_TRUE(counters.sample());
    fs::copy(kFixtures / "rapl-laptop-1s", tree.root(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    const auto later = counters.sample();
    ASSERT_TRUE(later);
    ASSERT_EQ(later->size(), 4u);
    constexpr std::int64_t kRange = 262143328850;
    EXPECT_EQ((*later)[0], channel("CPU Energy", kRange + 4981619));
    EXPECT_EQ((*later)[0].value - 262142810231, 5500238);
    EXPECT_EQ((*later)[1], channel("GPU Energy", 1734801930));
    // The unwrapped count goes on growing.
    tree.write(counter("intel-rapl:0:0"), "10981619");
    EXPECT_EQ(counters.sample()->front(), channel("CPU Energy", kRange + 10981619));
}

TEST(RaplEnergyCounters, OnlyACounterNearTheTopOfItsRangeWraps) {
    struct Case {
        const char* name;
        std::int64_t raw;
        std::optional<std::int64_t> previous;
        std::optional<std::int64_t> range;
        std::int64_t offsetBefore;
        std::int64_t value;
        std::int64_t offsetAfter;
    } cases[] = {
        {"first reading", 5, std::nullopt, 100, 0, 5, 0},
        {"growth", 60, 50, 100, 0, 60, 0},
        {"wrap near the top", 10, 95, 100, 0, 110, 100},
        {"second wrap", 10, 95, 100, 100, 210, 200},
        // Too far from the top to have wrapped: a reset, passed on as a drop.
        {"reset", 10, 40, 100, 0, 10, 0},
        {"reset after a wrap", 3, 30, 100, 100, 103, 100},
        {"range unknown", 10, 95, std::nullopt, 0, 10, 0},
        {"previous past the range", 150, 160, 100, 0, 150, 0},
    };
    for (const auto& c : cases) {
        std::int64_t offset = c.offsetBefore;
        EXPECT_EQ(RaplEnergyCounters::unwrapped(c.raw, c.previous, c.range, offset), c.value)
            << c.name;
        EXPECT_EQ(offset, c.offsetAfter) << c.name;
    }
}

TEST(RaplEnergyCounters, UnreadableCountersAreNoChannels) {
    struct Case {
        const char* name;
        std::vector<std::string> unreadable;
        std::vector<std::string> channels;
    } cases[] = {
        {"all", {"intel-rapl:0:0", "intel-rapl:0:1", "intel-rapl:0:2", "intel-rapl:1"}, {}},
        {"dram only", {"intel-rapl:0:2"}, {"CPU Energy", "GPU Energy", "System Energy"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SysTreeCopy tree("rapl-laptop");
        for (const auto& zone : c.unreadable) {
            makeUnreadable(tree, zone);
        }
        RaplEnergyCounters counters(tree.root());
        EXPECT_EQ(counters.hasChannels(), !c.channels.empty());
        const auto samples = counters.sample();
        if (c.channels.empty()) {
            EXPECT_FALSE(samples);
            continue;
        }
        ASSERT_TRUE(samples);
        std::vector<std::string> names;
        for (const auto& s : *samples) {
            names.push_back(s.name.value_or(""));
        }
        EXPECT_EQ(names, c.channels);
    }
}

TEST(RaplEnergyCounters, RootOnlyCountersAreNoChannelsForOtherUsers) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads files whatever their mode";
    }
    SysTreeCopy tree("rapl-laptop");
    for (const char* zone :
         {"intel-rapl:0:0", "intel-rapl:0:1", "intel-rapl:0:2", "intel-rapl:1"}) {
        fs::permissions(tree.path(counter(zone)), fs::perms::none);
    }
    RaplEnergyCounters counters(tree.root());
    EXPECT_FALSE(counters.hasChannels());
    EXPECT_EQ(counters.access(), EnergyCounterAccess::rootOnly);
    EXPECT_FALSE(counters.sample());
}

// Counters only root may read are told apart from a machine that has none; root is never told
// that only root may read them.
TEST(RaplEnergyCounters, AccessTellsNoCountersFromRootOnlyCounters) {
    struct Case {
        const char* name;
        int zones;
        int readable;
        int denied;
        bool root;
        EnergyCounterAccess access;
    } const cases[] = {
        {"no zones", 0, 0, 0, false, EnergyCounterAccess::absent},
        {"no zones, root", 0, 0, 0, true, EnergyCounterAccess::absent},
        {"readable", 3, 3, 0, false, EnergyCounterAccess::readable},
        {"some readable, some refused", 3, 1, 2, false, EnergyCounterAccess::readable},
        {"refused to a user", 3, 0, 3, false, EnergyCounterAccess::rootOnly},
        {"refused to root", 3, 0, 3, true, EnergyCounterAccess::absent},
        {"zones whose counters read nothing", 2, 0, 0, false, EnergyCounterAccess::absent},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(energyCounterAccess(c.zones, c.readable, c.denied, c.root), c.access) << c.name;
    }
    EXPECT_EQ(RaplEnergyCounters((kFixtures / "rapl-laptop").string()).access(),
              EnergyCounterAccess::readable);
    EXPECT_EQ(RaplEnergyCounters((kFixtures / "desktop-no-battery").string()).access(),
              EnergyCounterAccess::absent);
}

TEST(RaplEnergyCounters, ACounterLostAfterStartFailsTheWholeReading) {
    SysTreeCopy tree("rapl-laptop");
    RaplEnergyCounters counters(tree.root());
    ASSERT_TRUE(counters.sample());
    tree.write(counter("intel-rapl:0:1"), "garbage");
    EXPECT_FALSE(counters.sample());
    tree.write(counter("intel-rapl:0:1"), "1733551999");
    EXPECT_TRUE(counters.sample());
}

TEST(RaplEnergyCounters, EachSampleReadsTheCounterAsItIsNow) {
    // Written in place, as the kernel does, or replaced whole, as a script playing a laptop does.
    SysTreeCopy tree("rapl-laptop");
    RaplEnergyCounters counters(tree.root());
    ASSERT_TRUE(counters.sample());
    const fs::path gpu = tree.path(counter("intel-rapl:0:1"));
    for (const std::int64_t value : {1733552000, 1733553000, 1733554000}) {
        std::ofstream(gpu.string() + ".tmp") << value << '\n';
        fs::rename(gpu.string() + ".tmp", gpu);
        EXPECT_EQ(counters.sample()->at(1), channel("GPU Energy", value));
    }
    tree.write(counter("intel-rapl:0:1"), "1733555000");
    EXPECT_EQ(counters.sample()->at(1), channel("GPU Energy", 1733555000));
}

TEST(RaplEnergyCounters, MachineWithoutPowercapHasNoChannels) {
    RaplEnergyCounters counters((kFixtures / "desktop-no-battery").string());
    EXPECT_FALSE(counters.hasChannels());
    EXPECT_FALSE(counters.sample());
}

} // namespace
} // namespace voltaro
