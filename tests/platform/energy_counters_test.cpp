#include "platform/energy_counters.h"
#include "support/sys_tree_copy.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace voltaro {
namespace {

namespace fs = std::filesystem;

const fs::path kSysFixtures = fs::path(VOLTARO_FIXTURES_DIR) / "sys";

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

// Each layout the kernel gives, read twice a second apart (the second reading laid over a copy
// of the first from <fixture>-1s): the channels, in order, and the energy each counted in that
// second, which the files give as follows.
//   rapl-laptop: package-0 8.5 J, of it 1.25 J in the graphics (uncore; the cores' counter wraps
//     and is a part of the package, so it adds nothing), 0.7 J memory, psys 14 J; the same
//     package again through intel-rapl-mmio counts once.
//   rapl-desktop: package-0 6.5 J (cores 4.4, graphics 0.6, the rest of the package 1.5), memory
//     1.2 J; no psys.
//   rapl-server: two sockets, packages 60 and 40 J, memory 3 and 2 J (the second memory counter
//     wraps); no cores, graphics or psys.
//   rapl-amd-desktop: package-0 25 J, of it 18 J in the cores; no graphics or memory.
//   rapl-laptop without its package zones: the cores (5.5 J across a wrap) and the graphics stand
//     for the processor.
//   desktop-no-battery: no powercap at all.
TEST(RaplEnergyCounters, ReadsEachLayoutAsTheKernelGivesIt) {
    struct Case {
        const char* fixture;
        std::vector<std::string> removedZones;
        std::vector<std::pair<std::string, std::int64_t>> channels;
    } const cases[] = {
        {"rapl-laptop",
         {},
         {{"CPU Energy", 7250000},
          {"GPU Energy", 1250000},
          {"DRAM Energy", 700000},
          {"System Energy", 14000000}}},
        {"rapl-desktop",
         {},
         {{"CPU Energy", 5900000}, {"GPU Energy", 600000}, {"DRAM Energy", 1200000}}},
        {"rapl-server",
         {},
         {{"CPU Energy", 60000000},
          {"DRAM Energy", 3000000},
          {"CPU Energy", 40000000},
          {"DRAM Energy", 2000000}}},
        {"rapl-amd-desktop", {}, {{"CPU Energy", 25000000}}},
        {"rapl-laptop",
         {"intel-rapl:0", "intel-rapl-mmio:0"},
         {{"CPU Energy", 5500238},
          {"GPU Energy", 1250000},
          {"DRAM Energy", 700000},
          {"System Energy", 14000000}}},
        {"desktop-no-battery", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + (c.removedZones.empty() ? "" : " without packages"));
        SysTreeCopy tree(c.fixture);
        for (const auto& zone : c.removedZones) {
            fs::remove_all(tree.path("class/powercap/" + zone));
        }
        RaplEnergyCounters counters(tree.root());
        EXPECT_EQ(counters.hasChannels(), !c.channels.empty());
        const auto first = counters.sample();
        if (c.channels.empty()) {
            EXPECT_FALSE(first);
            continue;
        }
        ASSERT_TRUE(first);
        const fs::path later = kSysFixtures / (std::string(c.fixture) + "-1s");
        fs::copy(later, tree.root(),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        for (const auto& zone : c.removedZones) {
            fs::remove_all(tree.path("class/powercap/" + zone));
        }
        const auto second = counters.sample();
        ASSERT_TRUE(second);
        ASSERT_EQ(second->size(), first->size());
        std::vector<std::pair<std::string, std::int64_t>> counted;
        for (std::size_t i = 0; i < second->size(); ++i) {
            const auto& channel = (*second)[i];
            EXPECT_EQ(channel.group, std::optional<std::string>("Energy Model"));
            EXPECT_EQ(channel.unitLabel, std::optional<std::string>("uJ"));
            counted.emplace_back(channel.name.value_or(""), channel.value - (*first)[i].value);
        }
        EXPECT_EQ(counted, c.channels);
    }
}

// What the zones found hold (graphics, memory, platform), for what is said before the counters
// are first read.
TEST(RaplEnergyCounters, LayoutTellsGraphicsMemoryAndPlatformZones) {
    using Layout = RaplEnergyCounters::Layout;
    const std::pair<const char*, Layout> cases[] = {
        {"rapl-laptop", {true, true, true}},           {"rapl-desktop", {true, true, false}},
        {"rapl-server", {false, true, false}},         {"rapl-amd-desktop", {false, false, false}},
        {"desktop-no-battery", {false, false, false}},
    };
    for (const auto& [fixture, layout] : cases) {
        EXPECT_EQ(RaplEnergyCounters((kSysFixtures / fixture).string()).layout(), layout)
            << fixture;
    }
}

TEST(RaplEnergyCounters, UnwrapsACounterPastTheTopOfItsRange) {
    // The cores' counter (the processor where no package zone is read) was 518619 uJ below
    // max_energy_range_uj; a second later it reads 4981619: 5.5 J passed, not a drop.
    SysTreeCopy tree("rapl-laptop");
    for (const char* zone : {"intel-rapl:0", "intel-rapl-mmio:0"}) {
        fs::remove_all(tree.path(std::string("class/powercap/") + zone));
    }
    RaplEnergyCounters counters(tree.root());
    ASSERT_TRUE(counters.sample());
    tree.write(counter("intel-rapl:0:0"), "4981619");
    const auto later = counters.sample();
    ASSERT_TRUE(later);
    constexpr std::int64_t kRange = 262143328850;
    EXPECT_EQ(later->front(), channel("CPU Energy", kRange + 4981619));
    // The unwrapped count goes on growing.
    tree.write(counter("intel-rapl:0:0"), "10981619");
    EXPECT_EQ(counters.sample()->front(), channel("CPU Energy", kRange + 10981619));
}

// The package less its graphics counts only what both counted; a counter reset drops it (so
// the reader measures nothing over that interval), and it counts on from there.
TEST(RaplEnergyCounters, APackageLessItsGraphicsFollowsResetsOfEither) {
    SysTreeCopy tree("rapl-desktop");
    RaplEnergyCounters counters(tree.root());
    const auto cpu = [&] { return counters.sample()->front().value; };
    const std::int64_t start = cpu();
    const auto write = [&](const char* zone, std::int64_t value) {
        tree.write(counter(zone), std::to_string(value));
    };
    write("intel-rapl:0", 73419256012 + 6500000);
    write("intel-rapl:0:1", 2175033218 + 600000);
    EXPECT_EQ(cpu() - start, 5900000);
    // The graphics' counter starts again from 0 (as after a resume that cleared it).
    write("intel-rapl:0", 73419256012 + 13000000);
    write("intel-rapl:0:1", 1000);
    EXPECT_EQ(cpu(), 0);
    write("intel-rapl:0", 73419256012 + 19500000);
    write("intel-rapl:0:1", 601000);
    EXPECT_EQ(cpu(), 5900000);
    // And the package's.
    write("intel-rapl:0", 2000);
    write("intel-rapl:0:1", 1201000);
    EXPECT_EQ(cpu(), 0);
    // A package counter that passes the top of its range wraps: 6.5 J across it, 0.6 J of them
    // in the graphics.
    constexpr std::int64_t kRange = 262143328850;
    write("intel-rapl:0", kRange - 3000000);
    write("intel-rapl:0:1", 1801000);
    const std::int64_t beforeWrap = cpu();
    write("intel-rapl:0", 3500000);
    write("intel-rapl:0:1", 2401000);
    EXPECT_EQ(cpu() - beforeWrap, 5900000);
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
        {"all",
         {"intel-rapl:0", "intel-rapl-mmio:0", "intel-rapl:0:0", "intel-rapl:0:1", "intel-rapl:0:2",
          "intel-rapl:1"},
         {}},
        {"dram only", {"intel-rapl:0:2"}, {"CPU Energy", "GPU Energy", "System Energy"}},
        // Without the package the cores stand for the processor; the same package through the
        // other interface is not read in its place.
        {"package", {"intel-rapl:0"}, {"CPU Energy", "GPU Energy", "DRAM Energy", "System Energy"}},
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
    for (const char* zone : {"intel-rapl:0", "intel-rapl-mmio:0", "intel-rapl:0:0",
                             "intel-rapl:0:1", "intel-rapl:0:2", "intel-rapl:1"}) {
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
    EXPECT_EQ(RaplEnergyCounters((kSysFixtures / "rapl-laptop").string()).access(),
              EnergyCounterAccess::readable);
    EXPECT_EQ(RaplEnergyCounters((kSysFixtures / "desktop-no-battery").string()).access(),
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
    RaplEnergyCounters counters((kSysFixtures / "desktop-no-battery").string());
    EXPECT_FALSE(counters.hasChannels());
    EXPECT_FALSE(counters.sample());
}

} // namespace
} // namespace voltaro
