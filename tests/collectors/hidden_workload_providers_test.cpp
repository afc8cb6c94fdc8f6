/*
 * Checks how running processes are turned into hidden workloads: Docker containers, cloudflared
 * tunnels, launchd services and systemd services, with the processes that host them and their
 * shares. Process samples go into a provider, which asks a scripted shell, a process table or
 * control groups for the rest, and the returned mappings are compared whole, order included.
 * Fixture files and small in-memory tables stand behind most tests, so results do not depend on
 * the machine. The exceptions are the launchctl call through the default runner and the last test,
 * which spawns a real shell and finds it through the live process table.
 */
#include "collectors/hidden_workload_providers.h"

#include "support/fake_shell_runner.h"

#include <gtest/gtest.h>

#include "core/text.h"

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

// POSIX leaves the declaration of environ to the program; posix_spawn gets it so that the child
// inherits this process's environment.
extern char** environ;

namespace voltaro {
namespace {

using testing::FakeShellRunner;

// The program that is run is /usr/bin/env, which looks docker up in PATH, so "docker" itself is
// the first argument. The format makes docker print container names alone, one per line.
const std::vector<std::string> kDockerArgs = {"docker", "ps", "--format", "{{.Names}}"};
const std::vector<std::string> kLaunchctlArgs = {"list"};

// Reads in binary mode so that the bytes, line ends included, reach the parser unchanged. A file
// that cannot be opened gives an empty string rather than an error here.
std::string readFixture(const std::string& relative) {
    std::ifstream in(std::string(VOLTARO_FIXTURES_DIR) + "/" + relative, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

ProcessSample sample(std::int64_t pid, std::string name) {
    ProcessSample s;
    s.pid = pid;
    s.name = std::move(name);
    return s;
}

// Command lines by pid, as `ps -A -o pid=,command=` lists them.
class CommandLineTable final : public ProcessTable {
public:
    // Each line needs a pid, a blank and a command; blanks before the pid are padding. In "  4242
    // cloudflared tunnel:" the pid starts at index 2 and the next blank is at 6, so the key is
    // 4242 and the command is everything from index 7. Later blanks stay in the command.
    explicit CommandLineTable(std::string_view listing) {
        for (std::string_view line : text::nonEmptyPieces(listing, '\n')) {
            const auto start = line.find_first_not_of(' ');
            const auto space = line.find(' ', start);
            lines_[std::stoll(std::string(line.substr(start, space - start)))] =
                std::string(line.substr(space + 1));
        }
    }
    // The map is ordered by key, so pids come out ascending whatever the order of the listing.
    std::vector<std::int64_t> pids() const override {
        std::vector<std::int64_t> out;
        for (const auto& [pid, line] : lines_) {
            out.push_back(pid);
        }
        return out;
    }
    // The other lookups report nothing, so a provider that passes with this table needs no more
    // than the command line.
    std::optional<ProcessStat> stat(std::int64_t) const override { return std::nullopt; }
    std::optional<std::string> executablePath(std::int64_t) const override { return {}; }
    std::optional<std::uint64_t> residentBytes(std::int64_t) const override { return {}; }
    std::optional<Date> startTime(std::int64_t) const override { return std::nullopt; }
    std::optional<std::string> commandLine(std::int64_t pid) const override {
        // Counted before the lookup, so a request for an unknown pid counts too. The caching test
        // relies on this number.
        ++reads;
        const auto it = lines_.find(pid);
        return it == lines_.end() ? std::nullopt : std::optional(it->second);
    }
    // Mutable because the interface's commandLine is const, yet has to count.
    mutable int reads = 0;

private:
    std::map<std::int64_t, std::string> lines_;
};

// Samples of every listed process, busiest (last listed) first as the reader orders them.
std::vector<ProcessSample> samplesOf(const ProcessTable& table) {
    std::vector<ProcessSample> out;
    for (std::int64_t pid : table.pids()) {
        // Inserting at the front reverses the ascending pids: a table with 3 and 10 gives samples
        // 10, 3.
        out.insert(out.begin(), ProcessSample{.pid = pid, .name = "x"});
    }
    return out;
}

HiddenWorkloadMapping mapping(HiddenDrainKind kind, std::string id,
                              std::vector<HiddenWorkloadHostShare> shares) {
    return HiddenWorkloadMapping{kind, std::move(id), std::move(shares)};
}

// The output has four lines: the blank one is dropped, " db \r" is trimmed to "db", and the
// repeated "web" stays a container of its own. Two of the three samples are engine processes, so
// each container gets 1/2 of pid 5 and 1/2 of pid 7, while Finder gets no share.
TEST(DockerWorkloadProviderTest, ContainersShareTheEngineProcessesEvenly) {
    auto shell = std::make_shared<FakeShellRunner>();
    shell->scriptOutput("/usr/bin/env", kDockerArgs, "web\n\n db \r\nweb\n");
    DockerWorkloadProvider provider(shell);
    auto mappings = provider.discoverMappings(
        {sample(5, "com.docker.backend"), sample(6, "Finder"), sample(7, "containerd-shim")});
    std::vector<HiddenWorkloadHostShare> shares = {{5, 0.5}, {7, 0.5}};
    EXPECT_EQ(mappings, (std::vector<HiddenWorkloadMapping>{
                            mapping(HiddenDrainKind::dockerContainer, "web", shares),
                            mapping(HiddenDrainKind::dockerContainer, "db", shares),
                            mapping(HiddenDrainKind::dockerContainer, "web", shares),
                        }));
}

TEST(DockerWorkloadProviderTest, NoHostNoCommandAndFailuresGiveNothing) {
    auto shell = std::make_shared<FakeShellRunner>();
    DockerWorkloadProvider provider(shell);
    EXPECT_TRUE(provider.discoverMappings({sample(1, "Docker"), sample(2, "zsh")}).empty());
    // With no engine process among the samples the provider returns before it runs anything. A
    // process named plain "Docker" does not count as one.
    EXPECT_EQ(shell->callCount(), 0u);

    const std::vector<ProcessSample> hosts = {sample(5, "dockerd")};
    // The script pairs usable output with a failing exit code, which shows that the code decides
    // and "web" is thrown away.
    shell->scriptOutput("/usr/bin/env", kDockerArgs, "web\n", 127); // docker not installed
    EXPECT_TRUE(provider.discoverMappings(hosts).empty());
    shell->scriptError("/usr/bin/env", kDockerArgs,
                       ShellRunnerError::timedOut("/usr/bin/env docker", 4.0));
    EXPECT_TRUE(provider.discoverMappings(hosts).empty());
    // The command succeeds here but prints blank lines alone, so there is no name to map.
    shell->scriptOutput("/usr/bin/env", kDockerArgs, " \n\n");
    EXPECT_TRUE(provider.discoverMappings(hosts).empty());
}

// A tunnel is hosted by its own process, so each mapping has one share of 1.0. Without a usable
// name the identifier falls back to "cloudflared-" and the pid, which keeps unnamed tunnels apart.
TEST(CloudflaredWorkloadProviderTest, NamesTunnelsFromTheirCommandLines) {
    auto table = std::make_shared<CommandLineTable>(readFixture("ps/procps_pid_command.txt"));
    // Each sample is named "x", so a tunnel can be recognised by its command line alone.
    auto mappings = CloudflaredWorkloadProvider(table).discoverMappings(samplesOf(*table));
    auto one = [](std::int64_t pid, std::string id) {
        return mapping(HiddenDrainKind::cloudflaredTunnel, std::move(id), {{pid, 1.0}});
    };
    // The samples came in descending pid order and the mappings are expected in ascending order,
    // so the provider's output does not follow the order of its input.
    EXPECT_EQ(mappings, (std::vector<HiddenWorkloadMapping>{
                            one(4242, "office"),
                            // A token on the command line never becomes the identifier.
                            one(4300, "cloudflared-4300"), one(4311, "lab"),
                            one(4400, "cloudflared-4400"), // mentions it as an argument
                        }));
    // Only sampled processes are read.
    EXPECT_TRUE(CloudflaredWorkloadProvider(table)
                    .discoverMappings({ProcessSample{.pid = 812, .name = "cron"}})
                    .empty());
}

TEST(CloudflaredWorkloadProviderTest, ACommandLineIsReadAgainOnlyForAnotherProcessOrProgram) {
    auto table = std::make_shared<CommandLineTable>(readFixture("ps/procps_pid_command.txt"));
    CloudflaredWorkloadProvider provider(table);
    std::vector<ProcessSample> samples = samplesOf(*table);
    // A start time is what lets the provider recognise a process from one call to the next, so
    // each sample needs one before the first call.
    for (ProcessSample& sample : samples) {
        sample.startTimeTicks = 100;
    }
    const auto first = provider.discoverMappings(samples);
    // An empty first result would make the equality checks below pass without proving anything.
    ASSERT_FALSE(first.empty());
    const int readsAtFirst = table->reads;
    EXPECT_EQ(provider.discoverMappings(samples), first);
    EXPECT_EQ(table->reads, readsAtFirst);

    // An exec shows as another name, a reused pid as another start: both are read again.
    samples[0].name = "y";
    samples[1].startTimeTicks = 200;
    // The table still holds the same lines, so reading two of them again must not change the
    // mappings.
    EXPECT_EQ(provider.discoverMappings(samples), first);
    EXPECT_EQ(table->reads, readsAtFirst + 2);
    // Without a start time nothing tells the process apart: it is always read.
    samples[2].startTimeTicks.reset();
    provider.discoverMappings(samples);
    provider.discoverMappings(samples);
    // The last two calls add one read each, both for samples[2]: 2 + 2 = 4. The changed samples 0
    // and 1 add none, as their new name and new start were remembered by the call before.
    EXPECT_EQ(table->reads, readsAtFirst + 4);
}

// The option has to be the separate word "--name" with a word after it, and the first one wins;
// "--name=office" and a trailing "--name" fall back to the pid. Text after "tunnel:" is taken as
// it stands, so "tunnel:" alone gives an empty identifier and no fallback. A line without the
// unbroken word cloudflared gives no mapping.
TEST(CloudflaredWorkloadProviderTest, IdentifierRules) {
    struct Case {
        std::string line;
        std::optional<std::int64_t> pid; // absent: the line is skipped
        std::string identifier;
    };
    const Case cases[] = {
        {"4242 cloudflared tunnel run --name", 4242, "cloudflared-4242"},
        {"4242 cloudflared tunnel:abc", 4242, "abc"},
        {"4242 cloudflared tunnel:", 4242, ""},
        {"4242 cloudflared --name=office", 4242, "cloudflared-4242"},
        {"4242 cloudflared --name a --name b", 4242, "a"},
        {"4242 /usr/bin/python3", std::nullopt, ""},
        {"4242 /usr/bin/python3 cloud flared", std::nullopt, ""},
        // Unicode white space separates words too.
        {"4242 cloudflared\xE3\x80\x80--name\xE2\x80\x83office", 4242, "office"},
    };
    for (const Case& c : cases) {
        // The two blanks imitate the padding ps puts before short pids.
        auto table = std::make_shared<CommandLineTable>("  " + c.line + "\n");
        auto mappings = CloudflaredWorkloadProvider(table).discoverMappings(samplesOf(*table));
        if (!c.pid) {
            EXPECT_TRUE(mappings.empty()) << c.line;
            continue;
        }
        // Must stop the test on a mismatch, because the next lines index the first mapping.
        ASSERT_EQ(mappings.size(), 1u) << c.line;
        EXPECT_EQ(mappings[0].identifier, c.identifier) << c.line;
        EXPECT_EQ(mappings[0].hostShares, (std::vector<HiddenWorkloadHostShare>{{*c.pid, 1.0}}));
    }
}

// The text is parsed without running a command. A row's label becomes the identifier and its pid
// the sole host with a share of 1.0; launchctl prints a dash instead of a pid for a service that
// is not running, and such a row has no host to name.
TEST(LaunchdServiceProviderTest, ParsesServicesWithAProcess) {
    auto mappings =
        LaunchdServiceProvider::parseLaunchctlList(readFixture("ps/launchctl_list.txt"));
    EXPECT_EQ(mappings,
              (std::vector<HiddenWorkloadMapping>{
                  mapping(HiddenDrainKind::launchdService, "com.example.agent", {{512, 1.0}}),
                  mapping(HiddenDrainKind::launchdService, "com.example.sync", {{733, 1.0}}),
              }));
    // Linux has no launchctl: the launch failure is an empty list.
    EXPECT_TRUE(LaunchdServiceProvider(std::make_shared<DefaultShellRunner>())
                    .discoverMappings({})
                    .empty());
}

// Unlike Docker's engine processes, a service's processes are not split: 700 and 701 each belong
// wholly to ssh.service, so both carry 1.0. Systemd services use the same kind as launchd ones.
TEST(SystemdServiceProviderTest, ServicesOfBothManagersFromTheControlGroups) {
    auto table = std::make_shared<LinuxProcessTable>(
        std::string(VOLTARO_FIXTURES_DIR) + "/proc/desktop", 100, 4096);
    SystemdServiceProvider provider(table);
    std::vector<ProcessSample> samples;
    // The samples share the meaningless name "x", so the grouping can come from the control groups
    // alone.
    for (std::int64_t pid :
         {1, 2, 700, 701, 900, 910, 2000, 2010, 3000, 3100, 4500, 5000, 5300, 5400, 99999}) {
        samples.push_back(sample(pid, "x"));
    }
    // A service's processes host it together; applications (also those started as a
    // service, or as a service of the application's slice), scopes, sessions, the managers and
    // vanished processes are no services. A user's services are named with their manager.
    EXPECT_EQ(provider.discoverMappings(samples),
              (std::vector<HiddenWorkloadMapping>{
                  mapping(HiddenDrainKind::launchdService, "ssh.service", {{700, 1.0}, {701, 1.0}}),
                  mapping(HiddenDrainKind::launchdService, "user@1000.service/pipewire.service",
                          {{910, 1.0}}),
                  mapping(HiddenDrainKind::launchdService, "user@1000.service/run-u42.service",
                          {{5300, 1.0}}),
              }));
}

TEST(SystemdServiceProviderTest, ServicesOfOneNameUnderEachManagerStayApart) {
    // The system's message bus and two users' own, and two users' sound servers.
    const std::map<std::int64_t, std::string> groups = {
        {720, "/system.slice/dbus.service"},
        {721, "/system.slice/dbus.service"},
        {930, "/user.slice/user-1000.slice/user@1000.service/session.slice/dbus.service"},
        {931, "/user.slice/user-1000.slice/user@1000.service/session.slice/pipewire.service"},
        {7030, "/user.slice/user-1001.slice/user@1001.service/session.slice/dbus.service"},
        {7031, "/user.slice/user-1001.slice/user@1001.service/session.slice/pipewire.service"},
        {7032, "/user.slice/user-1001.slice/user@1001.service/session.slice/pipewire.service"},
    };
    // This provider takes a function from pid to unit instead of a process table. The function
    // holds a reference to groups, which therefore has to outlive the provider. "0::" is the
    // prefix of a version 2 entry in /proc/<pid>/cgroup, so the real parser sees a line in the
    // kernel's form.
    SystemdServiceProvider provider([&groups](std::int64_t pid) -> std::optional<ProcessUnit> {
        const auto it = groups.find(pid);
        return it == groups.end() ? std::nullopt : parseProcessUnit("0::" + it->second + "\n");
    });
    std::vector<ProcessSample> samples;
    for (const auto& [pid, group] : groups) {
        samples.push_back(sample(pid, "x"));
    }
    EXPECT_EQ(
        provider.discoverMappings(samples),
        (std::vector<HiddenWorkloadMapping>{
            mapping(HiddenDrainKind::launchdService, "dbus.service", {{720, 1.0}, {721, 1.0}}),
            mapping(HiddenDrainKind::launchdService, "user@1000.service/dbus.service",
                    {{930, 1.0}}),
            mapping(HiddenDrainKind::launchdService, "user@1000.service/pipewire.service",
                    {{931, 1.0}}),
            mapping(HiddenDrainKind::launchdService, "user@1001.service/dbus.service",
                    {{7030, 1.0}}),
            mapping(HiddenDrainKind::launchdService, "user@1001.service/pipewire.service",
                    {{7031, 1.0}, {7032, 1.0}}),
        }));
}

TEST(SystemdServiceProviderTest, UnitsTheProcessReaderPlacedGiveWhatTheControlGroupsGive) {
    auto table = std::make_shared<LinuxProcessTable>(
        std::string(VOLTARO_FIXTURES_DIR) + "/proc/desktop", 100, 4096);
    auto reader = std::make_shared<ProcessCPUReader>(table);
    // The reader has to sample before it is handed to the provider below, since that provider
    // relies on the units found during this pass.
    const auto readout = reader->sample(std::nullopt, Date(1000.0));
    ASSERT_FALSE(readout.rawProcesses.empty());
    auto samples = readout.rawProcesses;
    samples.push_back(sample(99999, "gone")); // not in the reader's sample
    const auto fromFiles = SystemdServiceProvider(table).discoverMappings(samples);
    // Two empty results would be equal too, so the file-based one must contain something before
    // the comparison means anything.
    EXPECT_FALSE(fromFiles.empty());
    EXPECT_EQ(SystemdServiceProvider(reader).discoverMappings(samples), fromFiles);
}

// The composite's output follows the order of its list: Docker, cloudflared, launchd. Pid 20 is
// not among the samples and still gets its mapping, because launchd's hosts come from the
// launchctl listing. As the sole engine process, pid 3 takes the whole container.
TEST(CompositeHiddenWorkloadProviderTest, ConcatenatesInOrderAndSurvivesFailures) {
    auto shell = std::make_shared<FakeShellRunner>();
    shell->scriptOutput("/usr/bin/env", kDockerArgs, "web\n");
    shell->scriptOutput("/bin/launchctl", kLaunchctlArgs, "PID\tStatus\tLabel\n20\t0\tsvc\n");
    auto table = std::make_shared<CommandLineTable>("10 cloudflared --name t\n3 dockerd\n");
    CompositeHiddenWorkloadProvider composite({
        std::make_shared<DockerWorkloadProvider>(shell),
        std::make_shared<CloudflaredWorkloadProvider>(table),
        std::make_shared<LaunchdServiceProvider>(shell),
    });
    auto mappings = composite.discoverMappings({sample(3, "dockerd"), sample(10, "cloudflared")});
    EXPECT_EQ(mappings, (std::vector<HiddenWorkloadMapping>{
                            mapping(HiddenDrainKind::dockerContainer, "web", {{3, 1.0}}),
                            mapping(HiddenDrainKind::cloudflaredTunnel, "t", {{10, 1.0}}),
                            mapping(HiddenDrainKind::launchdService, "svc", {{20, 1.0}}),
                        }));
    // No ps: the tunnel's command line came from the process table.
    EXPECT_EQ(shell->calls(), (std::vector<std::vector<std::string>>{
                                  {"/usr/bin/env", "docker", "ps", "--format", "{{.Names}}"},
                                  {"/bin/launchctl", "list"},
                              }));
}

// The "; true" keeps sleep from being the script's last command. A shell may replace itself with
// its last command, and the pid would then show sleep's command line without the words the
// provider looks for. The words after the script are just its positional parameters.
TEST(CloudflaredWorkloadProviderTest, FindsATunnelInTheRealProc) {
    // A shell whose command line mentions cloudflared stands in for a tunnel process.
    std::vector<std::string> argv = {"/bin/sh",     "-c",     "sleep 60; true",
                                     "cloudflared", "--name", "voltaro-test-tunnel"};
    // These pointers lead into the strings of argv, so argv must stay unchanged until the spawn.
    // The closing null pointer marks the end of the list for posix_spawn.
    std::vector<char*> raw;
    for (auto& a : argv) {
        raw.push_back(a.data());
    }
    raw.push_back(nullptr);
    // In a process group of its own, so that its sleep goes with it: an orphaned sleep would
    // hold the test runner's output open for its whole minute.
    posix_spawnattr_t attributes;
    ASSERT_EQ(::posix_spawnattr_init(&attributes), 0);
    ASSERT_EQ(::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP), 0);
    // Group 0 means a new group whose id is the child's own pid, which is why the kill below can
    // address the shell and its sleep together as -pid.
    ASSERT_EQ(::posix_spawnattr_setpgroup(&attributes, 0), 0);
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno. It is kept in a variable so
    // that the attributes are released before the assertion can leave the test.
    const int spawned = ::posix_spawn(&pid, raw[0], nullptr, &attributes, raw.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    ASSERT_EQ(spawned, 0);
    const auto& proc = LinuxProcessTable::shared();
    // The spawned shell's command line is in place once it has run.
    const std::string expected = "/bin/sh -c sleep 60; true cloudflared --name voltaro-test-tunnel";
    // The table joins the arguments with single blanks, so blanks inside the script and gaps
    // between arguments look alike in the compared text.
    while (proc.commandLine(pid) != expected) {
        std::this_thread::yield();
    }
    std::vector<ProcessSample> samples;
    for (std::int64_t listed : proc.pids()) {
        samples.push_back(ProcessSample{.pid = listed, .name = "x"});
    }
    // The provider wants a shared pointer, but the shared table is not the test's to delete. This
    // constructor makes a pointer to proc with an empty owner, so nothing is freed when it goes;
    // proc has to outlive the provider.
    auto mappings = CloudflaredWorkloadProvider(std::shared_ptr<const ProcessTable>(
                                                    std::shared_ptr<const ProcessTable>(), &proc))
                        .discoverMappings(samples);
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The machine may run tunnels of its own, so the mapping is searched by pid instead of
    // comparing the whole list. The child is already killed and reaped here, so a failed check
    // leaves no process behind.
    auto it = std::find_if(mappings.begin(), mappings.end(),
                           [&](const auto& m) { return m.hostShares.at(0).pid == pid; });
    ASSERT_NE(it, mappings.end());
    EXPECT_EQ(it->identifier, "voltaro-test-tunnel");
}

} // namespace
} // namespace voltaro
