#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The running process and the calling thread, as the profiler records them.
namespace voltaro::process_identity {

// The name of the running program: the leaf of its executable's path (<procRoot>/self/exe),
// else <procRoot>/self/comm, else "unknown".
std::string processName(const std::string& procRoot = "/proc");
std::int32_t processID();
// True on the process's first thread, the one that runs the application's event loop.
bool isMainThread();
// The calling thread's system-wide id.
std::optional<std::uint64_t> threadID();
// "main" on the main thread, else "thread-" and the thread id (0 when unreadable).
std::string threadLabel();

// A label for the work queue the calling thread runs (empty when it runs none). A thread that
// serves a named queue (the profiler's writer) sets it on itself.
const std::string& currentQueueLabel();
void setCurrentQueueLabel(std::string label);

} // namespace voltaro::process_identity
