/*
 * Drives a power reader with cumulative energy counters and checks the watts it works out from the
 * difference between two readings. Most tests script the counters: a list of channel samples is
 * queued, the reader is asked for a snapshot at a chosen time, and the snapshot is compared with
 * hand-computed figures. The reader keeps its baseline and its logged-once state between calls, so
 * the order of readings within a test matters. One test instead runs the reader over a temporary
 * copy of a powercap tree, whose counter files it rewrites between readings.
 */
#include "collectors/apple_silicon_power_reader.h"

#include "ipc/log_capture.h"

#include <deque>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <tuple>

namespace voltaro {
namespace {

namespace fs = std::filesystem;

// Keeps log lines in memory so tests can count and compare them. It reports each level as enabled
// because the channel list is logged at debug level and would otherwise be at risk of being
// filtered out.
struct RecordingLog final : SystemLog {
    struct Entry {
        std::string subsystem, category;
        SystemLogType type;
        std::string message;
    };
    std::vector<Entry> entries;
    bool isEnabled(SystemLogType) const override { return true; }
    void write(std::string_view subsystem, std::string_view category, SystemLogType type,
               std::string_view message) override {
        // The arguments are views that may end with the call, so the entry stores its own strings.
        entries.push_back(
            {std::string(subsystem), std::string(category), type, std::string(message)});
    }
};

using Samples = std::vector<EnergyChannelSample>;

// Counters answering from a script; nothing left means the reading fails.
class ScriptedCounters final : public EnergyCounters {
public:
    // The script is held by reference and must outlive the reader that owns these counters. The
    // defaults describe counters that exist and can be read directly, so a test passes the other
    // arguments only to model missing or restricted ones.
    ScriptedCounters(std::deque<std::optional<Samples>>& script, bool hasChannels = true,
                     EnergyCounterAccess access = EnergyCounterAccess::readable)
        : script_(script), hasChannels_(hasChannels), access_(access) {}
    bool hasChannels() const override { return hasChannels_; }
    EnergyCounterAccess access() const override { return access_; }
    std::optional<Samples> sample() override {
        // An exhausted script and a queued nullopt look the same to the reader: both are a reading
        // that failed.
        if (script_.empty()) {
            return std::nullopt;
        }
        // Copied out before the pop, which destroys the queued element.
        auto next = script_.front();
        script_.pop_front();
        return next;
    }

private:
    std::deque<std::optional<Samples>>& script_;
    bool hasChannels_;
    EnergyCounterAccess access_;
};

// Builds a complete channel sample in the group the reader accepts. The value is the running total
// of the counter, not the energy of one interval, so a single sample says nothing about power.
EnergyChannelSample energy(const char* name, std::int64_t value, const char* unit = "mJ") {
    return {std::string("Energy Model"), std::string(name), std::string(unit), value};
}

// Members are built in declaration order and destroyed in reverse: log_ has to precede logger_,
// and both logger_ and script_ have to precede reader_, which keeps using them through a pointer
// and a reference.
class EnergyReader : public ::testing::Test {
protected:
    RecordingLog log_;
    SystemLogger logger_{"com.voltaro.test", "AppleSiliconPowerReader", log_};
    std::deque<std::optional<Samples>> script_;
    AppleSiliconPowerReader reader_{std::make_unique<ScriptedCounters>(script_), &logger_};
    const Date t0_{700000000.0};

    // Queues one reading and takes it at once, so the script is empty again afterwards. The
    // seconds count from t0_, not from the previous call: at(1) followed by at(4) spans three
    // seconds.
    SystemPowerSnapshot at(double seconds, std::optional<Samples> samples) {
        script_.push_back(std::move(samples));
        return reader_.sample(t0_.addingSeconds(seconds));
    }
};

TEST_F(EnergyReader, FirstReadingIsTheBaselineAndTheNextDividesByTheInterval) {
    const auto first = at(0, Samples{energy("CPU Energy", 1000), energy("GPU Energy", 500)});
    // Comparing the whole snapshot also proves that a baseline reports no watts and no interval,
    // while the graphics channel is already announced as counted.
    EXPECT_EQ(first, (SystemPowerSnapshot{.supported = true,
                                          .access = EnergyCounterAccess::readable,
                                          .graphicsCounted = true}));
    const auto second = at(1, Samples{energy("CPU Energy", 4500), energy("GPU Energy", 750)});
    // The CPU counter gained 4500 - 1000 = 3500 mJ in one second, which is 3.5 W; the GPU gained
    // 250 mJ, which is 0.25 W.
    EXPECT_DOUBLE_EQ(second.cpuW, 3.5);
    EXPECT_DOUBLE_EQ(second.gpuW, 0.25);
    EXPECT_DOUBLE_EQ(second.totalTrackedW, 3.75);
    EXPECT_EQ(second.intervalSeconds, 1.0);
    EXPECT_EQ(second.displayW, 0.0);
    EXPECT_TRUE(second.supported);
}

TEST_F(EnergyReader, ChannelNamesSelectTheComponentInRuleOrder) {
    // The order must match the got array below, since the enumerators index it. The last one ends
    // the loop and stands for a channel that feeds no component.
    enum Field { cpu, gpu, ane, dram, fabric, pci, none };
    // Names that fit two rules show which one wins: "AMCC CPU Energy" goes to the CPU, not the
    // fabric, and "DRAM GPU Energy" to the GPU, not the memory. "PCIe Port 0" lacks the word
    // Energy and counts nowhere, and the lower-case CPU name shows that case matters.
    struct Case {
        const char* name;
        Field field;
    } cases[] = {
        {"CPU Energy", cpu},      {"ECPU Energy", cpu},
        {"AMCC CPU Energy", cpu}, {"GPU Energy", gpu},
        {"DRAM GPU Energy", gpu}, {"ANE0", ane},
        {"DRAM0", dram},          {"PCIe Port 0 Energy", pci},
        {"PCIe Port 0", none},    {"AMCC0", fabric},
        {"DISP", none},           {"cpu energy", none},
    };
    double seconds = 0;
    for (const auto& c : cases) {
        // Each case sets its own baseline of 0 and reads again two seconds later, so 4000 mJ
        // become 4 J / 2 s = 2 W in the one expected field.
        at(seconds += 1, Samples{energy(c.name, 0)});
        const auto s = at(seconds += 2, Samples{energy(c.name, 4000)});
        const double got[] = {s.cpuW, s.gpuW, s.aneW, s.dramW, s.memoryFabricW, s.pciW};
        for (int f = cpu; f < none; ++f) {
            EXPECT_EQ(got[f], f == c.field ? 2.0 : 0.0) << c.name << " field " << f;
        }
        // Only a graphics channel says the graphics are counted, a memory channel the memory.
        EXPECT_EQ(s.graphicsCounted, c.field == gpu) << c.name;
        EXPECT_EQ(s.memoryCounted, c.field == dram || c.field == fabric) << c.name;
    }
}

TEST_F(EnergyReader, UnitsScaleToJoulesAndOthersCountNothing) {
    // The counter is divided by the unit's size: 9 mJ is exactly 9 / 1000 J, which multiplying
    // by 0.001 misses in the last bit.
    const std::tuple<const char*, std::int64_t, double> cases[] = {
        {"mJ", 5000, 5.0},  {"uJ", 5000, 0.005}, {"nJ", 5000, 0.000005},
        {"mJ", 9, 9 / 1e3}, {"uJ", 5, 5 / 1e6},  {"nJ", 3, 3 / 1e9},
        {"J", 5000, 0.0},   {"MJ", 5000, 0.0},   {"", 5000, 0.0},
    };
    double seconds = 0;
    for (const auto& [unit, value, joules] : cases) {
        // Restarting at 0 makes the counter fall below the previous case's value. That yields no
        // power and simply becomes the new baseline, so cases do not affect each other.
        at(seconds += 1, Samples{energy("CPU Energy", 0, unit)});
        EXPECT_EQ(at(seconds += 1, Samples{energy("CPU Energy", value, unit)}).cpuW, joules)
            << value << " " << unit;
    }
}

TEST_F(EnergyReader, MemoryFabricIsPartOfRamButNotOfTheTrackedTotal) {
    at(0, Samples{energy("DRAM0", 0), energy("AMCC0", 0), energy("AMCC1", 0),
                  energy("PCIe Energy", 0), energy("ANE", 0)});
    const auto s =
        at(2, Samples{energy("DRAM0", 2000), energy("AMCC0", 3000), energy("AMCC1", 1000),
                      energy("PCIe Energy", 600), energy("ANE", 400)});
    // Two seconds pass, so DRAM gives 2000 mJ / 2 s = 1 W and the two AMCC channels add up to 4000
    // mJ / 2 s = 2 W. RAM is their sum, 3 W. The total is 1.0 + 0.3 + 0.2 = 1.5 W; with the fabric
    // in it, it would be 3.5 W.
    EXPECT_DOUBLE_EQ(s.dramW, 1.0);
    EXPECT_DOUBLE_EQ(s.memoryFabricW, 2.0);
    EXPECT_DOUBLE_EQ(s.ramW, 3.0);
    EXPECT_DOUBLE_EQ(s.pciW, 0.3);
    EXPECT_DOUBLE_EQ(s.aneW, 0.2);
    EXPECT_DOUBLE_EQ(s.totalTrackedW, 1.5);
}

TEST_F(EnergyReader, NoTimePassingGivesZerosAndMovesTheBaseline) {
    at(0, Samples{energy("CPU Energy", 0)});
    // An interval of zero cannot be divided by, so no watts come out, but 9000 replaces the old
    // baseline. The next reading is therefore 1000 mJ over one second, 1 W, and not 10 W measured
    // from the first value.
    EXPECT_EQ(at(0, Samples{energy("CPU Energy", 9000)}),
              (SystemPowerSnapshot{.supported = true, .access = EnergyCounterAccess::readable}));
    EXPECT_DOUBLE_EQ(at(1, Samples{energy("CPU Energy", 10000)}).cpuW, 1.0);
    // A clock that steps back is treated like no time passing.
    EXPECT_EQ(at(0.5, Samples{energy("CPU Energy", 20000)}),
              (SystemPowerSnapshot{.supported = true, .access = EnergyCounterAccess::readable}));
}

// A reading that is not made says why: no counters, counters only root may read (when the helper
// that reads them for this user fails as well), or counters this process read and lost.
TEST(AppleSiliconPowerReader, AnUnsupportedReadingSaysWhy) {
    struct Case {
        const char* name;
        bool hasChannels;
        EnergyCounterAccess access;
        EnergyCounterAccess reported;
    } const cases[] = {
        {"no counters", false, EnergyCounterAccess::absent, EnergyCounterAccess::absent},
        {"root only, no helper", false, EnergyCounterAccess::rootOnly,
         EnergyCounterAccess::rootOnly},
        {"root only, helper fails", true, EnergyCounterAccess::rootOnly,
         EnergyCounterAccess::rootOnly},
        {"read directly, then lost", true, EnergyCounterAccess::readable,
         EnergyCounterAccess::absent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLog log;
        SystemLogger logger("s", "c", log);
        // The script stays empty, so counters that claim to have channels still fail when sampled.
        // That is what separates the last two cases from the ones without channels.
        std::deque<std::optional<Samples>> script;
        AppleSiliconPowerReader reader(
            std::make_unique<ScriptedCounters>(script, c.hasChannels, c.access), &logger);
        const auto snapshot = reader.sample(Date(1));
        EXPECT_FALSE(snapshot.supported);
        EXPECT_EQ(snapshot.access, c.reported);
    }
}

TEST_F(EnergyReader, FailedReadingKeepsTheBaselineForTheNextOne) {
    at(0, Samples{energy("CPU Energy", 1000)});
    // A failed reading must change neither the stored counters nor the stored time. The next one
    // is then 6000 mJ over the full four seconds, 1.5 W; had the time moved to second 1, it would
    // come out as 2 W.
    EXPECT_EQ(at(1, std::nullopt), SystemPowerSnapshot{});
    const auto s = at(4, Samples{energy("CPU Energy", 7000)});
    EXPECT_DOUBLE_EQ(s.cpuW, 1.5);
    EXPECT_EQ(s.intervalSeconds, 4.0);
}

TEST_F(EnergyReader, CounterThatWentBackGivesZeroAndBecomesTheBaseline) {
    at(0, Samples{energy("CPU Energy", 50000), energy("GPU Energy", 1000)});
    // The drop from 50000 to 2000 affects its own channel alone: the GPU still gets its 2000 mJ /
    // 1 s = 2 W. The next CPU figure runs from 2000 to 6000, which is 4 W.
    const auto wrapped = at(1, Samples{energy("CPU Energy", 2000), energy("GPU Energy", 3000)});
    EXPECT_EQ(wrapped.cpuW, 0.0);
    EXPECT_DOUBLE_EQ(wrapped.gpuW, 2.0);
    EXPECT_DOUBLE_EQ(at(2, Samples{energy("CPU Energy", 6000)}).cpuW, 4.0);
}

TEST_F(EnergyReader, IncompleteChannelsAreSkippedAndNamesAreLoggedOnce) {
    // A sample needs the right group, a name and a unit to be used. That leaves "CPU Energy" and
    // "DISP"; the latter feeds no component but is still listed in the log.
    const Samples samples{
        {std::string("Energy Model"), std::string("CPU Energy"), std::string("mJ"), 1000},
        {std::string("Other Group"), std::string("GPU Energy"), std::string("mJ"), 1000},
        {std::nullopt, std::string("GPU Energy"), std::string("mJ"), 1000},
        {std::string("Energy Model"), std::nullopt, std::string("mJ"), 1000},
        {std::string("Energy Model"), std::string("ANE"), std::nullopt, 1000},
        {std::string("Energy Model"), std::string("DISP"), std::string("mJ"), 1000},
    };
    // A failed reading must not use up the one-time log line, since it has no channel names to
    // show.
    at(0, std::nullopt);
    EXPECT_TRUE(log_.entries.empty());
    at(1, samples);
    // The GPU samples of the previous reading were skipped, so this channel has no baseline. It is
    // measured from zero: 9000 mJ over one second is 9 W, while the CPU gains 2000 mJ.
    const auto later = at(2, Samples{energy("CPU Energy", 3000), energy("GPU Energy", 9000)});
    EXPECT_DOUBLE_EQ(later.cpuW, 2.0);
    EXPECT_DOUBLE_EQ(later.gpuW, 9.0);
    ASSERT_EQ(log_.entries.size(), 1u);
    EXPECT_EQ(log_.entries[0].message, "IOReport Energy Model channels: CPU Energy, DISP");
    EXPECT_EQ(log_.entries[0].type, SystemLogType::debug);
    EXPECT_EQ(log_.entries[0].category, "AppleSiliconPowerReader");
}

TEST_F(EnergyReader, EmptyChannelListIsLoggedToo) {
    // An empty list is a successful reading without channels, unlike nullopt, so it counts as
    // supported and is logged, with no names after the colon.
    EXPECT_EQ(at(0, Samples{}),
              (SystemPowerSnapshot{.supported = true, .access = EnergyCounterAccess::readable}));
    at(1, Samples{});
    ASSERT_EQ(log_.entries.size(), 1u);
    EXPECT_EQ(log_.entries[0].message, "IOReport Energy Model channels: ");
}

TEST(AppleSiliconPowerReader, WithoutChannelsEveryReadingIsUnsupported) {
    RecordingLog log;
    SystemLogger logger("s", "c", log);
    std::deque<std::optional<Samples>> script{Samples{energy("CPU Energy", 1)},
                                              Samples{energy("CPU Energy", 2)}};
    AppleSiliconPowerReader reader(std::make_unique<ScriptedCounters>(script, false), &logger);
    // A null counter source is accepted and behaves like one without channels.
    AppleSiliconPowerReader none(nullptr, &logger);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(reader.sample(Date(i)), SystemPowerSnapshot{});
        EXPECT_EQ(none.sample(Date(i)), SystemPowerSnapshot{});
    }
    // Both scripted samples are still queued, which shows that the reader does not sample counters
    // that report no channels.
    EXPECT_EQ(script.size(), 2u);
    EXPECT_TRUE(log.entries.empty());
}

TEST(AppleSiliconPowerReader, LoggerSubsystemFallsBackToThePrefix) {
    EXPECT_EQ(AppleSiliconPowerReader::loggerSubsystem(
                  StaticBundleInfo(nlohmann::json{{"CFBundleIdentifier", "org.example.voltaro"}})),
              "org.example.voltaro");
    // With neither key in the bundle information, a fixed default subsystem is used.
    EXPECT_EQ(AppleSiliconPowerReader::loggerSubsystem(StaticBundleInfo()), "com.voltaro");
    EXPECT_EQ(AppleSiliconPowerReader::loggerSubsystem(
                  StaticBundleInfo(nlohmann::json{{"VTRBundleIdentifierPrefix", "net.lab"}})),
              "net.lab");
    EXPECT_EQ(AppleSiliconPowerReader::logger().category(), "AppleSiliconPowerReader");
}

TEST(AppleSiliconPowerReader, RaplZonesOfALaptop) {
    const fs::path fixtures = fs::path(VOLTARO_FIXTURES_DIR) / "sys";
    // mkdtemp writes the unique name over the trailing X characters, so it needs a mutable string
    // instead of a constant path.
    std::string pattern = (fs::temp_directory_path() / "voltaro-energy-XXXXXX").string();
    const fs::path root = ::mkdtemp(pattern.data());
    // The counters are read from a copy because later steps overwrite files, which must not change
    // the shared fixtures.
    fs::copy(fixtures / "rapl-laptop", root, fs::copy_options::recursive);

    RecordingLog log;
    SystemLogger logger("s", "AppleSiliconPowerReader", log);
    AppleSiliconPowerReader reader(std::make_unique<RaplEnergyCounters>(root.string()), &logger);
    const Date t0(700000000.0);
    // The graphics and the memory are counted from the first reading on, before any power is.
    EXPECT_EQ(reader.sample(t0), (SystemPowerSnapshot{.supported = true,
                                                      .access = EnergyCounterAccess::readable,
                                                      .graphicsCounted = true,
                                                      .memoryCounted = true}));

    // Lays the values of one second later over the same tree; the reader keeps its baseline and
    // sees the files change as they would on a running machine.
    fs::copy(fixtures / "rapl-laptop-1s", root,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // The package drew 8.5 J in that second, 1.25 J of it in the graphics; the cores' counter
    // wrapped, but the cores are a part of the package and add nothing.
    const auto second = reader.sample(t0.addingSeconds(1));
    // The graphics are part of the package, so they are subtracted from the CPU figure: 8.5 - 1.25
    // = 7.25 W. The total adds the memory to the package, 8.5 + 0.7 = 9.2 W, without counting the
    // graphics twice.
    EXPECT_NEAR(second.cpuW, 7.25, 1e-9);
    EXPECT_NEAR(second.gpuW, 1.25, 1e-9);
    EXPECT_NEAR(second.dramW, 0.7, 1e-9);
    EXPECT_NEAR(second.ramW, 0.7, 1e-9);
    // The package and the memory.
    EXPECT_NEAR(second.totalTrackedW, 9.2, 1e-9);
    // psys, the whole machine, counted 14 J beside them.
    ASSERT_TRUE(second.systemW);
    EXPECT_NEAR(*second.systemW, 14.0, 1e-9);
    EXPECT_TRUE(second.memoryCounted);

    const fs::path package = root / "class" / "powercap" / "intel-rapl:0" / "energy_uj";
    // The temporary stream closes at the end of the statement, so the value is in the file before
    // the next reading. The graphics file stays as it is, hence 1.5 W over two seconds means the
    // package gained 3 J.
    std::ofstream(package) << "48225275316\n";
    EXPECT_NEAR(reader.sample(t0.addingSeconds(3)).cpuW, 1.5, 1e-9);

    // A counter that drops from far below the top of its range was reset, not wrapped: that
    // reading is 0 W and the next one measures from the new value.
    std::ofstream(package) << "1000\n";
    EXPECT_EQ(reader.sample(t0.addingSeconds(4)).cpuW, 0.0);
    // From the reset value of 1000 this is a gain of 2,000,000 microjoules, 2 J in one second.
    std::ofstream(package) << "2001000\n";
    EXPECT_NEAR(reader.sample(t0.addingSeconds(5)).cpuW, 2.0, 1e-9);

    // Several readings were made, yet the channel list was logged once. The powercap zones appear
    // under the same names the scripted channels use.
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].message,
              "IOReport Energy Model channels: CPU Energy, GPU Energy, DRAM Energy, System Energy");
    fs::remove_all(root);
}

} // namespace
} // namespace voltaro

namespace voltaro {
namespace {

TEST_F(EnergyReader, ThePlatformCounterIsTheWholeMachineAndNotAComponent) {
    at(0, Samples{energy("CPU Energy", 1000), energy("System Energy", 10000)});
    // Over two seconds the CPU gains 8000 mJ, 4 W, and the system channel 20000 mJ, 10 W. The
    // total stays at 4 W because the system figure already contains the components.
    const auto both = at(2, Samples{energy("CPU Energy", 9000), energy("System Energy", 30000)});
    EXPECT_DOUBLE_EQ(both.cpuW, 4.0);
    ASSERT_TRUE(both.systemW);
    EXPECT_DOUBLE_EQ(*both.systemW, 10.0);
    EXPECT_DOUBLE_EQ(both.totalTrackedW, 4.0);
    // A machine without one has no system figure, never 0 W.
    const auto without = at(3, Samples{energy("CPU Energy", 10000)});
    // The baseline held a system channel but this reading does not, so the earlier figure is
    // neither kept nor turned into zero.
    EXPECT_EQ(without.systemW, std::nullopt);
    EXPECT_DOUBLE_EQ(without.cpuW, 1.0);
}

// A counter that jumps further than any computer draws in the interval is not measured for that
// interval (as the first reading is not), told once, and the next interval is measured from it.
TEST_F(EnergyReader, AJumpNoComputerDrawsIsNotMeasuredAndToldOnce) {
    testing::LogCapture log;
    const SystemPowerSnapshot unmeasured{.supported = true,
                                         .access = EnergyCounterAccess::readable};
    struct Case {
        const char* what;
        const char* channel;
        // mJ gained over the one second after the baseline of 1000.
        std::int64_t jump;
    } cases[] = {
        {"a register read as all ones", "CPU Energy", 9'223'372'036'854'775'807 - 1000},
        {"a graphics counter at 2.5 kW", "GPU Energy", 2'500'000},
        {"a memory counter at 3 kW", "DRAM Energy", 3'000'000},
    };
    double t = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Warnings pile up in one capture over the whole test, so each channel is checked by how
        // many lines it adds. Each channel gets its own single warning.
        const std::size_t linesBefore = log.matching("[WARN] [AppleSiliconPowerReader]").size();
        at(t, Samples{energy("ANE Energy", 1000), energy(c.channel, 1000)});
        for (int again = 0; again < 2; ++again) {
            // The same jump again later is told no more.
            const auto jumped =
                at(t + 1, Samples{energy("ANE Energy", 2000), energy(c.channel, 1000 + c.jump)});
            // The whole interval is dropped, including the plausible 1 W of the ANE channel, but
            // the flags still say which channels are present.
            SystemPowerSnapshot expected = unmeasured;
            expected.graphicsCounted = std::string(c.channel) == "GPU Energy";
            expected.memoryCounted = std::string(c.channel) == "DRAM Energy";
            EXPECT_EQ(jumped, expected);
            // Measured from the jumped value: the suspect channel adds nothing, and ANE goes from
            // 2000 to 5000 mJ, 3 W over one second.
            const auto next =
                at(t + 2, Samples{energy("ANE Energy", 5000), energy(c.channel, 1000 + c.jump)});
            EXPECT_EQ(next.intervalSeconds, 1.0);
            EXPECT_DOUBLE_EQ(next.totalTrackedW, 3.0);
            t += 10;
            // Puts the counters back to 1000, so the second pass makes the same jump from the same
            // baseline.
            at(t, Samples{energy("ANE Energy", 1000), energy(c.channel, 1000)});
        }
        const auto lines = log.matching("[WARN] [AppleSiliconPowerReader]");
        EXPECT_EQ(lines.size(), linesBefore + 1);
        t += 10;
    }

    // A platform counter beyond what a computer draws leaves the components measured.
    at(t, Samples{energy("CPU Energy", 1000), energy("System Energy", 1000)});
    // The platform counter gains about 90,000 J in one second and is left out alone; the CPU keeps
    // its 4000 mJ / 1 s = 4 W, and the interval stays valid.
    const auto platform =
        at(t + 1, Samples{energy("CPU Energy", 5000), energy("System Energy", 90'000'000)});
    EXPECT_EQ(platform.systemW, std::nullopt);
    EXPECT_DOUBLE_EQ(platform.cpuW, 4.0);
    EXPECT_EQ(platform.intervalSeconds, 1.0);
}

} // namespace
} // namespace voltaro
