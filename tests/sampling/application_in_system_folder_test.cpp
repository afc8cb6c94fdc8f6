// A desktop's application whose program lives in a system folder, read from a captured /proc.

#include "collectors/process_cpu_reader.h"
#include "naming/process_display.h"
#include "platform/process_table.h"
#include "sampling/live_surface_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace voltaro {
namespace {

// Runs a captured process table through the CPU reader and the live surface to a display row, then
// asks the naming functions about that row. It guards one distinction: a path under /usr/libexec
// alone reads as a system program, while an application identity on the row outweighs the path.
TEST(ApplicationInSystemFolder, GnomeTerminalInItsApplicationSliceIsTerminal) {
    // /usr/libexec/gnome-terminal-server in app-org.gnome.Terminal.slice, pid 3000.
    const auto table = std::make_shared<LinuxProcessTable>(
        std::string(VOLTARO_FIXTURES_DIR) + "/proc/desktop", 100, 4096);
    auto rows = std::make_unique<ProcFSProcessCPURowSource>(table);
    // Taken before the row source is moved into the reader, since the start-time and placement
    // lambdas must ask the very instance that did the scan. The pointer holds only as long as the
    // reader does.
    const ProcFSProcessCPURowSource* scan = rows.get();
    RunningProcessMetadataCache cache{120, 15, 4096};
    ProcessCPUReader reader(
        std::move(rows),
        [table](std::int32_t pid) -> std::optional<RunningProcessMetadata> {
            RunningProcessMetadata metadata;
            // Only the path is filled in here; the application's name is supplied by the lookup
            // set below.
            metadata.executablePath = table->executablePath(pid);
            return metadata;
        },
        cache, [](std::int64_t pid) { return pid; },
        [table](std::int64_t pid) { return table->residentBytes(pid); },
        [scan](std::int64_t pid) { return scan->startTimeFromLastScan(pid); },
        [scan](std::int64_t pid) { return scan->placementFromLastScan(pid); });
    reader.setApplicationLookup([](const std::string& id) -> std::optional<ApplicationEntry> {
        if (id == "org.gnome.Terminal") {
            return ApplicationEntry{"Terminal", "org.gnome.Terminal"};
        }
        return std::nullopt;
    });
    const auto readout = reader.sample(std::nullopt, Date(1000.0));
    // The rows the sampler makes of the groups, here without counters (no attributed rows).
    const DrainSnapshot sampled =
        LiveSurface::expandWithMemberProcesses(DrainSnapshot{}, readout.groups);
    const auto found = std::find_if(sampled.processes.begin(), sampled.processes.end(),
                                    [](const ProcessDrain& row) { return row.pid == 3000; });
    ASSERT_NE(found, sampled.processes.end());
    const ProcessDrain& terminal = *found;
    EXPECT_EQ(terminal.name, "/usr/libexec/gnome-terminal-server");
    EXPECT_FALSE(isAppleSystemProcess(terminal));
    EXPECT_EQ(processDisplayName(terminal), "Terminal");

    // The same program outside an application unit is the system's.
    ProcessDrain loose = terminal;
    // All three marks of the application go at once: bundle, display name and group key. The row's
    // name still holds the same path, so the changed answer comes from these fields alone.
    loose.bundleID.reset();
    loose.displayName.reset();
    loose.processGroupKey = "program:1000:session-3:/usr/libexec/gnome-terminal-server";
    EXPECT_TRUE(isAppleSystemProcess(loose));
}

} // namespace
} // namespace voltaro
