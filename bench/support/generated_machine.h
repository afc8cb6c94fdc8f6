#pragma once

// A generated machine for the benchmarks: <root>/proc with `count` processes and /proc/stat,
// <root>/sys with a battery and RAPL zones from the test fixtures.

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <vector>

namespace voltaro::bench {

// Rewrites the processes' stat files with their CPU counters at `tick`: one process in ten has
// run a little more, as on a machine where nothing is quite idle.
inline void advanceGeneratedMachine(const std::filesystem::path& root, int count, int tick) {
    const std::vector<std::string> comms{"python3", "bash", "firefox", "node", "sshd"};
    for (int i = 0; i < count; ++i) {
        const int pid = 1000 + i;
        const std::string& comm = comms[static_cast<std::size_t>(i) % comms.size()];
        const int busy = i % 10 == 0 ? 1 + i % 7 : 0;
        std::ofstream(root / "proc" / std::to_string(pid) / "stat") << fmt::format(
            "{} ({}) S 1 {} {} 0 -1 4194560 500 0 0 0 {} {} 0 0 20 0 1 0 {} 12345678 {} "
            "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n",
            pid, comm, pid, pid, 100 + i * 3 + tick * busy, 50 + i + (busy > 0 ? tick : 0),
            5000 + i, 300 + i);
    }
    std::ofstream(root / "proc" / "stat")
        << fmt::format("cpu  {} 150 {} {} 520 0 30 0 0 0\n", 4705 + tick * 300, 1120 + tick * 100,
                       16250 + tick * 400);
}

inline std::filesystem::path generatedMachine(const std::filesystem::path& root, int count) {
    namespace fs = std::filesystem;
    fs::remove_all(root);
    const fs::path proc = root / "proc";
    fs::create_directories(proc);
    const std::vector<std::string> programs{"/usr/bin/python3", "/usr/bin/bash",
                                            "/usr/lib/firefox/firefox", "/usr/bin/node",
                                            "/usr/sbin/sshd"};
    for (int i = 0; i < count; ++i) {
        const int pid = 1000 + i;
        const fs::path dir = proc / std::to_string(pid);
        fs::create_directories(dir);
        const std::string& exe = programs[static_cast<std::size_t>(i) % programs.size()];
        std::ofstream(dir / "statm") << fmt::format("{} {} 100 10 0 200 0\n", 3000 + i, 300 + i);
        fs::create_symlink(exe, dir / "exe");
    }
    advanceGeneratedMachine(root, count, 0);
    const fs::path fixtures =
        fs::path(__FILE__).parent_path().parent_path().parent_path() / "tests" / "fixtures" / "sys";
    fs::copy(fixtures / "rapl-laptop", root / "sys", fs::copy_options::recursive);
    fs::copy(fixtures / "battery-energy", root / "sys",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return root;
}

} // namespace voltaro::bench
