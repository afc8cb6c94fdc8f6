/*
 * Turns the first line of a proc/stat text into four tick counters that do not fall from one
 * reading to the next. A read takes the text from the held descriptor or a fresh open, has it
 * parsed, then raises each counter to the highest value reported so far. The mutex covers
 * descriptor, text and highest values, while the parser is static and touches none of them.
 */
#include "platform/host_cpu_load.h"

#include "platform/file_read.h"
#include "platform/unlink_watch.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace voltaro {
namespace {

// /proc/stat grows with the processor count; a megabyte covers thousands of them.
constexpr std::size_t kMostStatBytes = 1u << 20;

} // namespace

ProcStatHostCpuLoad::ProcStatHostCpuLoad(std::string root)
    : statPath_((std::filesystem::path(std::move(root)) / "proc" / "stat").string()) {}

std::optional<HostCpuTicks> ProcStatHostCpuLoad::read() {
    std::lock_guard lock(mutex_);
    // Read every cycle: the buffer keeps its storage from one read to the next.
    bool read = held_ && readWholeFromStart(held_.get(), kMostStatBytes, text_);
    if (!read) {
        held_.reset(openRegularFileAt(AT_FDCWD, statPath_.c_str()));
        read = held_ && readWholeFromStart(held_.get(), kMostStatBytes, text_);
        // Checked after the read: the text is already in the buffer, so letting go of the
        // descriptor does not lose this reading.
        if (!held_ || !UnlinkWatch::namesStay(held_.get())) {
            held_.reset();
        }
    }
    if (!read) {
        return std::nullopt;
    }
    auto ticks = parse(text_);
    if (!ticks) {
        return std::nullopt;
    }
    for (auto member :
         {&HostCpuTicks::user, &HostCpuTicks::system, &HostCpuTicks::idle, &HostCpuTicks::nice}) {
        // If idle was reported as 500 and now reads 498, 500 is reported again until the kernel's
        // figure passes it.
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
    // The space matters: it tells the aggregate line from "cpu0" and the other per-processor
    // lines.
    constexpr std::string_view kPrefix = "cpu ";
    if (line.substr(0, kPrefix.size()) != kPrefix) {
        return std::nullopt;
    }
    line.remove_prefix(kPrefix.size());
    // The line has ten counters today; more are ignored.
    std::array<std::uint64_t, 16> fields{};
    std::size_t count = 0;
    while (!line.empty()) {
        const auto start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            break;
        }
        line.remove_prefix(start);
        std::uint64_t value = 0;
        const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
        // A sign, a number too large for 64 bits or a tail as in "12x" rejects the whole line
        // rather than giving partial counters.
        if (ec != std::errc() || (ptr != line.data() + line.size() && *ptr != ' ')) {
            return std::nullopt;
        }
        if (count < fields.size()) {
            fields[count++] = value;
        }
        line.remove_prefix(static_cast<std::size_t>(ptr - line.data()));
    }
    if (count < 4) {
        return std::nullopt;
    }
    const auto field = [&](std::size_t i) { return i < count ? fields[i] : 0; };
    HostCpuTicks ticks;
    ticks.user = field(0);
    ticks.nice = field(1);
    // For "cpu  10 1 5 80 4 2 3 7" system is 5 + 2 + 3 = 10 and idle is 80 + 4 = 84; the 7 is not
    // used. Counters absent from a shorter line add 0.
    ticks.system = field(2) + field(5) + field(6);
    ticks.idle = field(3) + field(4);
    return ticks;
}

} // namespace voltaro
