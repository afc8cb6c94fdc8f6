// The helper link: ping round trips over the Unix socket, and the helper's resident memory while
// idle. Run from the build tree (bench/ipc_bench); the helper binary is ../bin/VoltaroDaemon.
#include "daemon/battery_metrics_service.h"
#include "daemon/daemon_startup.h"
#include "ipc/client_connection.h"
#include "ipc/listening_socket.h"
#include "ipc/peer_credentials.h"
#include "runtime/runtime_log.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace voltaro;
using Clock = std::chrono::steady_clock;

// Measures the helper link in two ways: ping latency against a service run inside this process,
// and resident memory of the helper binary run as a child. Both create their Unix socket in a
// Folder, whose destructor deletes the directory with everything in it. The ping benchmark
// collects one sample per round trip and reports their median beside the library's own timing. The
// memory benchmark hands a bound socket to a forked child, pings it and then reads the child's
// status from /proc.
class Folder {
public:
    Folder() {
        std::string pattern = "/tmp/voltaro-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    // For an even count this takes the upper middle value: 20000 samples give index 10000, the
    // 10001st smallest.
    return values[values.size() / 2];
}

// The real service behind the real server, in this process; one client connection.
void BM_PingRoundTrip(benchmark::State& state) {
    // Static because RuntimeLog is given its address and nothing here puts the earlier services
    // back, so it must outlive this function.
    static const MapEnvironment quiet(
        std::map<std::string, std::string>{{"VTR_LOG_DISABLED", "1"}});
    RuntimeLogServices services;
    services.environment = &quiet;
    RuntimeLog::replaceServicesForTesting(services);

    Folder folder;
    BatteryMetricsService service(BatteryMetricsService::Dependencies{
        std::make_shared<DefaultProcessTerminator>(), "/proc", "/sys"});
    ipc::AdministratorsAuthorizer authorizer;
    const std::string path = folder.file("helper.sock");
    auto server = startListener(service, "bench", ipc::bindListeningSocket(path, 0600), authorizer);
    ipc::ClientConnection client(path);
    // An untimed ping first, so that first-use costs stay out of the samples.
    client.sendAndWait(ipc::Request::ping(0), std::chrono::seconds(5));

    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto reply = client.sendAndWait(ipc::Request::ping(0), std::chrono::seconds(5));
        // The clock is read before push_back runs, so growing the vector is not counted in a
        // sample.
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        benchmark::DoNotOptimize(reply);
    }
    state.counters["median_us"] = median(micros);
    client.invalidate();
    server->stop();
}
BENCHMARK(BM_PingRoundTrip)->Iterations(20000)->UseRealTime();

std::string helperBinary() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // /build/bench/ipc_bench gives /build/bin/VoltaroDaemon. If the link can't be read, the result
    // is the relative bin/VoltaroDaemon.
    return (self.parent_path().parent_path() / "bin" / "VoltaroDaemon").string();
}

long residentKilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // Skips the six characters of "VmRSS:"; strtol then passes the blanks and stops at the
            // unit, so "VmRSS:   5120 kB" gives 5120.
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// The built helper, started as systemd starts it, pinged once, then left idle.
void BM_HelperIdleResidentMemory(benchmark::State& state) {
    const std::string binary = helperBinary();
    if (::access(binary.c_str(), X_OK) != 0) {
        state.SkipWithError(("no helper at " + binary).c_str());
        return;
    }
    Folder folder;
    const std::string path = folder.file("helper.sock");
    for (auto _ : state) {
        // Bound before the fork, so the path exists when the parent connects, however slowly the
        // child starts.
        UniqueFd listening =
            ipc::bindListeningSocket(path + std::to_string(state.iterations()), 0600);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(listening.get(), 3);
            // Built in the child, because LISTEN_PID must name the process that receives the
            // socket, and execve keeps the pid. LISTEN_FDS=1 announces one descriptor, at number
            // 3.
            const std::string listenPid = "LISTEN_PID=" + std::to_string(::getpid());
            char* envp[] = {const_cast<char*>(listenPid.c_str()), const_cast<char*>("LISTEN_FDS=1"),
                            const_cast<char*>("VTR_LOG_DISABLED=1"), nullptr};
            char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
            ::execve(argv[0], argv, envp);
            ::_exit(127);
        }
        ipc::ClientConnection client(path + std::to_string(state.iterations()));
        client.sendAndWait(ipc::Request::ping(0), std::chrono::seconds(30));
        client.invalidate();
        // Lets the work of start-up and the ping settle before memory is read; the benchmark's
        // reported time includes this pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        state.counters["rss_kB"] = static_cast<double>(residentKilobytes(pid));
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
}
BENCHMARK(BM_HelperIdleResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
