#pragma once

// The memory a process holds for itself, as the memory figures of the benchmarks count it: its
// private pages, not the resident size, which also counts the pages of the libraries and fonts it
// maps that the page cache holds for every process (and which letting go of frees nothing).

#include <cstdio>
#include <cstring>
#include <string>

namespace voltaro::bench {

struct PrivateMemory {
    // Private_Clean and Private_Dirty: the pages no other process maps.
    double privateMB = 0;
    // Anonymous: the heap, the stacks and the copies written to (what no file holds for it).
    double anonymousMB = 0;
};

// From /proc/<pid>/smaps_rollup ("self" for this process); zeros where it cannot be read.
inline PrivateMemory privateMemory(const std::string& pid = "self") {
    PrivateMemory memory;
    std::FILE* file = std::fopen(("/proc/" + pid + "/smaps_rollup").c_str(), "r");
    if (file == nullptr) {
        return memory;
    }
    char line[256];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        char key[64];
        double kB = 0;
        if (std::sscanf(line, "%63[^:]: %lf kB", key, &kB) != 2) {
            continue;
        }
        if (std::strcmp(key, "Private_Clean") == 0 || std::strcmp(key, "Private_Dirty") == 0) {
            memory.privateMB += kB * 1024 / 1e6;
        } else if (std::strcmp(key, "Anonymous") == 0) {
            memory.anonymousMB += kB * 1024 / 1e6;
        }
    }
    std::fclose(file);
    return memory;
}

} // namespace voltaro::bench
