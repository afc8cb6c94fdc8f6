#include "platform/host_cpu_load.h"

#include "platform/file_read.h"
#include <array>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <vector>

namespace voltaro {
namespace {

// /proc/stat grows with the processor count; a megabyte covers thousands of them.
std::optional<std::string> readWholeFile(const std::string& path) {
    return readSmallFile(path, 1u << 20);
}

} // namespace

ProcStatHostCpuLoad::ProcStatHostCpuLoad(std::string root)
    : statPath_((std::filesystem::path(std::move(root)) / "proc" / "stat").string()) {}

std::optional<HostCpuTicks> ProcStatHostCpuLoad::read() {
    const auto text = readWholeFile(statPath_);
    if (!text) {
        return std::nullopt;
    }
    auto ticks = parse(*text);
    if (!ticks) {
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    for (auto member :
         {&HostCpuTicks::user, &HostCpuTicks::system, &HostCpuTicks::idle, &HostCpuTicks::nice}) {
        if ((*ticks).*member < highest_.*member) {
            (*ticks).*member = highest_.*member;
        }
    }
    highest_ = *ticks;
    return ticks;
}

std::optional<HostCpuTicks> ProcStatHostCpuLoad::parse(std::string_view procStat) {
    // The aggregate line comes first: "cpu  user nice system idle iowait irq softirq steal …".
    std::string_view line = procStat.substr(0, procStat.find('\n'));
    constexpr std::string_view kPrefix = "cpu ";
    if (line.substr(0, kPrefix.size()) != kPrefix) {
        return std::nullopt;
    }
    line.remove_prefix(kPrefix.size());
    std::vector<std::uint64_t> fields;
    while (!line.empty()) {
        const auto start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            break;
        }
        line.remove_prefix(start);
        std::uint64_t value = 0;
        const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
        if (ec != std::errc() || (ptr != line.data() + line.size() && *ptr != ' ')) {
            return std::nullopt;
        }
        fields.push_back(value);
        line.remove_prefix(static_cast<std::size_t>(ptr - line.data()));
    }
    if (fields.size() < 4) {
        return std::nullopt;
    }
    const auto field = [&](std::size_t i) { return i < fields.size() ? fields[i] : 0; };
    HostCpuTicks ticks;
    ticks.user = field(0);
    ticks.nice = field(1);
    ticks.system = field(2) + field(5) + field(6);
    ticks.idle = field(3) + field(4);
    return ticks;
}

} // namespace voltaro
