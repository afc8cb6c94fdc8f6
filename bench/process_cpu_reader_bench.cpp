// Cost of one per-process CPU sample over /proc, against one run of procps ps over the same
// processes. Run with --benchmark_counters_tabular=true; "per_process" is CPU time per process.
#include "collectors/process_cpu_reader.h"
#include "collectors/shell_runner.h"
#include "platform/process_table.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace voltaro;

// Samples once per iteration with a clock that moves one second per sample.
void sampleLoop(benchmark::State& state, ProcessCPUReader& reader) {
    Date now = Date::now();
    std::size_t processes = reader.sample(std::nullopt, now).rawProcesses.size();
    for (auto _ : state) {
        now = now.addingSeconds(1);
        auto readout = reader.sample(std::nullopt, now);
        processes = readout.rawProcesses.size();
        benchmark::DoNotOptimize(readout);
    }
    state.counters["processes"] = static_cast<double>(processes);
    state.counters["per_process"] =
        benchmark::Counter(static_cast<double>(processes) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SampleLiveProc(benchmark::State& state) {
    ProcessCPUReader reader(std::shared_ptr<const ProcessTable>(
        std::shared_ptr<const ProcessTable>(), &LinuxProcessTable::shared()));
    sampleLoop(state, reader);
}
BENCHMARK(BM_SampleLiveProc)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// A tree of `count` processes laid out like /proc, made of the files the reader reads from the
// live /proc (stat, statm, cgroup, cmdline, the exe link and the directory's owner, where this
// user may set it), copied as often as it takes with the pids renumbered. So the tree has the
// machine's own mix of kernel threads, services and applications, and files of their real size:
// what a sample costs per process here is what it costs on /proc, at a size the machine lacks.
class GeneratedProc {
public:
    explicit GeneratedProc(
        int count, const std::filesystem::path& under = std::filesystem::temp_directory_path()) {
        namespace fs = std::filesystem;
        root_ = under / fmt::format("voltaro-bench-proc-{}", ::getpid());
        fs::remove_all(root_);
        fs::create_directories(root_);
        copyFile("/proc/stat", root_ / "stat");
        const std::vector<Captured> live = captureLive();
        if (live.empty()) {
            return;
        }
        // Pids of one copy stay apart from every other copy's and from the live ones.
        std::int64_t stride = 1;
        for (const auto& process : live) {
            stride = std::max(stride, process.pid + 1);
        }
        int copy = 1;
        for (int made = 0; made < count; ++copy) {
            const std::int64_t offset = stride * copy;
            std::unordered_map<std::int64_t, std::int64_t> renumbered;
            for (const auto& process : live) {
                renumbered[process.pid] = process.pid + offset;
            }
            const auto mapped = [&](std::int64_t pid) {
                const auto it = renumbered.find(pid);
                return it == renumbered.end() ? pid : it->second;
            };
            for (std::size_t i = 0; i < live.size() && made < count; ++i, ++made) {
                write(live[i], mapped);
                if (parent_ == 0 && live[i].exe) {
                    parent_ = mapped(live[i].pid);
                }
            }
        }
        // Programs start and end; kernel threads (no command line) are the kernel's own.
        for (const auto& process : live) {
            if (!process.cmdline.empty()) {
                programs_.push_back(process);
            }
        }
        nextPid_ = stride * copy;
    }
    ~GeneratedProc() { std::filesystem::remove_all(root_); }
    std::string root() const { return root_.string(); }

    // `count` processes start, each a copy of a live program under a new pid and a child of
    // one process of the tree, with no CPU time (or some, where `busy`); those the last call
    // started end.
    void churn(int count, bool busy) {
        for (const std::int64_t pid : churned_) {
            std::filesystem::remove_all(root_ / std::to_string(pid));
        }
        churned_.clear();
        for (int i = 0; i < count && !programs_.empty(); ++i) {
            const Captured& process = programs_[static_cast<std::size_t>(i) % programs_.size()];
            const std::int64_t pid = nextPid_++;
            // After the state: parent, process group, session; the CPU time and the start.
            const std::map<std::size_t, std::string> fields{
                {11, busy ? "3" : "0"}, {12, "0"}, {19, std::to_string(++startTicks_)}};
            write(
                process, [&](std::int64_t from) { return from == process.pid ? pid : parent_; },
                fields);
            churned_.push_back(pid);
        }
    }

private:
    struct Captured {
        std::int64_t pid = 0;
        // The stat line without its pid, split after its last ')': " (comm)" and the fields.
        std::string head;
        std::vector<std::string> fields;
        std::string statm;
        std::string cgroup;
        std::string cmdline;
        std::optional<std::string> exe;
        uid_t owner = 0;
    };

    static std::string readAll(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static void copyFile(const std::filesystem::path& from, const std::filesystem::path& to) {
        std::ofstream(to, std::ios::binary) << readAll(from);
    }

    static std::vector<Captured> captureLive() {
        std::vector<Captured> live;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            Captured process;
            process.pid = std::stoll(name);
            const std::string stat = readAll(entry.path() / "stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos) {
                continue; // ended since the listing
            }
            const auto space = stat.find(' ');
            process.head = stat.substr(space, close + 1 - space);
            std::istringstream rest(stat.substr(close + 1));
            for (std::string field; rest >> field;) {
                process.fields.push_back(field);
            }
            if (process.fields.size() < 4) {
                continue;
            }
            process.statm = readAll(entry.path() / "statm");
            process.cgroup = readAll(entry.path() / "cgroup");
            process.cmdline = readAll(entry.path() / "cmdline");
            std::error_code error;
            const auto target = std::filesystem::read_symlink(entry.path() / "exe", error);
            if (!error) {
                process.exe = target.string();
            }
            struct stat info {};
            if (::stat(entry.path().c_str(), &info) == 0) {
                process.owner = info.st_uid;
            }
            live.push_back(std::move(process));
        }
        return live;
    }

    template <typename Map>
    void write(const Captured& process, const Map& mapped,
               const std::map<std::size_t, std::string>& fields = {}) {
        namespace fs = std::filesystem;
        const std::int64_t pid = mapped(process.pid);
        const fs::path dir = root_ / std::to_string(pid);
        fs::create_directories(dir);
        // After the state: parent, process group and session, all renumbered within the copy.
        std::string stat = std::to_string(pid) + process.head;
        for (std::size_t i = 0; i < process.fields.size(); ++i) {
            std::string field = process.fields[i];
            if (const auto given = fields.find(i); given != fields.end()) {
                field = given->second;
            } else if (i >= 1 && i <= 3) {
                field = std::to_string(mapped(std::stoll(field)));
            }
            stat += " " + field;
        }
        std::ofstream(dir / "stat") << stat << '\n';
        std::ofstream(dir / "statm") << process.statm;
        std::ofstream(dir / "cgroup") << process.cgroup;
        std::ofstream(dir / "cmdline", std::ios::binary) << process.cmdline;
        if (process.exe) {
            fs::create_symlink(*process.exe, dir / "exe");
        }
        // Another user's process is theirs here too where this user may say so (as root);
        // otherwise the tree stays this user's.
        if (::lchown(dir.c_str(), process.owner, static_cast<gid_t>(-1)) != 0) {
            return;
        }
    }

    std::filesystem::path root_;
    std::vector<Captured> programs_;
    // The parent of the processes churn() starts: the first copied process with a program.
    std::int64_t parent_ = 0;
    std::int64_t nextPid_ = 0;
    std::vector<std::int64_t> churned_;
    // Start times after any live process's (clock ticks after boot).
    std::uint64_t startTicks_ = std::uint64_t{1} << 40;
};

void BM_SampleGenerated2000(benchmark::State& state) {
    GeneratedProc tree(2000);
    ProcessCPUReader reader(std::make_shared<LinuxProcessTable>(tree.root()));
    sampleLoop(state, reader);
}
BENCHMARK(BM_SampleGenerated2000)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

double cpuSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

pid_t spawnSleeper() {
    char sleep[] = "/bin/sleep";
    char seconds[] = "600";
    char* argv[] = {sleep, seconds, nullptr};
    pid_t pid = 0;
    return ::posix_spawn(&pid, sleep, nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

void endAll(std::vector<pid_t>& pids) {
    for (pid_t pid : pids) {
        ::kill(pid, SIGKILL);
    }
    for (pid_t pid : pids) {
        ::waitpid(pid, nullptr, 0);
    }
    pids.clear();
}

// One sample of a 250-process tree after range(0) processes started since the last one; they
// end before the next. range(1) 1 gives each some CPU time. The tree is kept in memory where the
// machine has a memory file system, as /proc is: a file system that writes out what the ended
// processes leave would make their end cost the sample. Only the sample is timed. What a new
// process costs a sample is the difference from the run without new processes, divided by their
// count.
void BM_SampleWithNewProcesses(benchmark::State& state) {
    const std::filesystem::path memory("/dev/shm");
    std::error_code error;
    GeneratedProc tree(250, std::filesystem::is_directory(memory, error)
                                ? memory
                                : std::filesystem::temp_directory_path());
    const int started = static_cast<int>(state.range(0));
    const bool busy = state.range(1) != 0;
    ProcessCPUReader reader(std::make_shared<LinuxProcessTable>(tree.root()));
    Date now = Date::now();
    reader.sample(std::nullopt, now);
    std::size_t processes = 0;
    for (auto _ : state) {
        tree.churn(started, busy);
        const double before = cpuSeconds(RUSAGE_SELF);
        now = now.addingSeconds(1);
        auto readout = reader.sample(std::nullopt, now);
        state.SetIterationTime(cpuSeconds(RUSAGE_SELF) - before);
        processes = readout.rawProcesses.size();
        benchmark::DoNotOptimize(readout);
    }
    state.counters["processes"] = static_cast<double>(processes);
    state.counters["started"] = started;
}
BENCHMARK(BM_SampleWithNewProcesses)
    ->Args({0, 0})
    ->Args({20, 0})
    ->Args({50, 0})
    ->Args({50, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// A sample of this machine's processes when range(0) of them started since the last sample and
// end before the next, as most new processes do: children of this program that sleep, started
// and ended outside the timing. What a new process costs a sample is the difference from the
// run without them, divided by their count.
void BM_SampleLiveWithNewProcesses(benchmark::State& state) {
    ProcessCPUReader reader(std::shared_ptr<const ProcessTable>(
        std::shared_ptr<const ProcessTable>(), &LinuxProcessTable::shared()));
    const auto started = static_cast<int>(state.range(0));
    Date now = Date::now();
    reader.sample(std::nullopt, now);
    std::vector<pid_t> children;
    std::size_t processes = 0;
    for (auto _ : state) {
        for (int i = 0; i < started; ++i) {
            if (const pid_t pid = spawnSleeper(); pid > 0) {
                children.push_back(pid);
            }
        }
        const double before = cpuSeconds(RUSAGE_SELF);
        now = now.addingSeconds(1);
        auto readout = reader.sample(std::nullopt, now);
        state.SetIterationTime(cpuSeconds(RUSAGE_SELF) - before);
        processes = readout.rawProcesses.size();
        benchmark::DoNotOptimize(readout);
        endAll(children);
    }
    state.counters["processes"] = static_cast<double>(processes);
    state.counters["started"] = started;
}
BENCHMARK(BM_SampleLiveWithNewProcesses)
    ->Arg(0)
    ->Arg(20)
    ->Arg(50)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// One run of ps, timed by the CPU of the child plus the runner's own.
void BM_PsCommandLive(benchmark::State& state) {
    DefaultShellRunner runner;
    std::size_t lines = 0;
    for (auto _ : state) {
        double before = cpuSeconds(RUSAGE_CHILDREN) + cpuSeconds(RUSAGE_SELF);
        auto result = runner.run("/bin/ps", {"-Ao", "pid=,ppid=,pcpu=,comm="});
        double after = cpuSeconds(RUSAGE_CHILDREN) + cpuSeconds(RUSAGE_SELF);
        lines =
            static_cast<std::size_t>(std::count(result.stdout.begin(), result.stdout.end(), '\n'));
        state.SetIterationTime(after - before);
    }
    state.counters["processes"] = static_cast<double>(lines);
    state.counters["per_process"] =
        benchmark::Counter(static_cast<double>(lines) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PsCommandLive)->UseManualTime()->Unit(benchmark::kMillisecond);

// With VOLTARO_BENCH_SPAWN=N, N sleeping processes are started first so that the live reader and
// ps both see a full process table.
struct SpawnedSleepers {
    std::vector<pid_t> pids;
    SpawnedSleepers() {
        const char* value = std::getenv("VOLTARO_BENCH_SPAWN");
        int count = value != nullptr ? std::atoi(value) : 0;
        for (int i = 0; i < count; ++i) {
            if (const pid_t pid = spawnSleeper(); pid > 0) {
                pids.push_back(pid);
            }
        }
    }
    ~SpawnedSleepers() { endAll(pids); }
};

} // namespace

int main(int argc, char** argv) {
    SpawnedSleepers sleepers;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
