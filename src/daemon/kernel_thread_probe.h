#pragma once

#include <cstdint>
#include <string>

namespace voltaro {

// Tells kernel threads apart from user processes by the PF_KTHREAD flag of /proc/PID/stat.
// Never throws: a process that cannot be read is not reported as a kernel thread.
class KernelThreadProbe {
public:
    explicit KernelThreadProbe(std::string procRoot = "/proc");

    bool isKernelThread(std::int32_t pid) const;

    // The flags field of a stat line (the ninth, counted after the command name); false when the
    // line is malformed.
    static bool parseKernelThreadFlag(const std::string& statText);

private:
    std::string procRoot_;
};

} // namespace voltaro
