#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/drain_snapshot.h"

// What a process row shows: its name, subtitle, application bundle, how informative its identity
// is, and whether it belongs to the operating system. Pure; safe on any thread.
namespace voltaro {

// The name a row shows.
std::string processDisplayName(const ProcessDrain& process);
// The outermost ".app" bundle of an absolute `name`, else absent.
std::optional<std::string> processAppBundlePath(const ProcessDrain& process);
// `name` when it is absolute, else absent.
std::optional<std::string> processExecutablePath(const ProcessDrain& process);
// 30 for an absolute name inside an application bundle, 10 for another absolute name, 0
// otherwise; plus 3 with a non-empty bundle identifier and 1 with a pid above 0.
int processPresentationScore(const ProcessDrain& process);
// The secondary line of a row.
std::optional<std::string> processSubtitleText(const ProcessDrain& process);
// Whether the process belongs to the operating system: a kernel thread, a system daemon or a
// desktop-session service.
bool isAppleSystemProcess(const ProcessDrain& process);
// Whether the snapshot measured each process's power: without the energy counters every drain is
// a placeholder. A snapshot that does not say (one stored before it was recorded) is taken as
// measured.
bool processPowerMeasured(const DrainSnapshot& snapshot);
// A row's processor use in percent of one core: its own process and its members (a grouped row's
// process is not among them; the folded system row has none of its own). What rows are ranked by
// where their power is not measured.
double processorShare(const ProcessDrain& row, std::span<const ProcessDrain> members);

namespace naming_detail {

// The outermost component ending in ".app" (any case), as "/" + the components up to it joined
// with "/"; empty components are dropped.
std::optional<std::string> topLevelAppBundlePath(std::string_view path);
bool hasTopLevelAppBundle(std::string_view path);
std::string normalizedDisplayName(std::string_view name);
std::optional<std::string> reverseDNSLeafIdentifier(std::string_view name);

} // namespace naming_detail
} // namespace voltaro
