/*
 * Shared helpers for the batch tests: fixture and file access, a captured or silenced runtime log,
 * a temporary folder and a profiler that writes into it. The log services are one setting for the
 * whole process, so a live CapturedLog takes the lines of whatever code the test runs, and when it
 * ends the quiet log is installed, not the services that were there before.
 */
#pragma once

#include "platform/environment.h"
#include "runtime/component_profiler.h"
#include "runtime/runtime_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace voltaro::testing {

inline std::string batchFixture(const std::string& name) {
    std::ifstream in(std::string(VOLTARO_FIXTURES_DIR) + "/batch/" + name, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Keeps the runtime log away from the machine's log file and system log: lines are dropped.
inline void installQuietRuntimeLog() {
    // The services keep a bare pointer to the environment and outlive this call, so the object is
    // static.
    static const MapEnvironment environment;
    RuntimeLogServices services;
    services.environment = &environment;
    services.unixTime = [] { return 0.0; };
    RuntimeLog::replaceServicesForTesting(std::move(services));
}

// Every runtime log line, at the info level, for the life of the object.
class CapturedLog {
public:
    CapturedLog() {
        RuntimeLogServices services;
        services.environment = &environment_;
        services.unixTime = [] { return 0.0; };
        // The line arrives as a view, so it is copied into a string; the mutex lets a test read
        // while another thread logs.
        services.standardError = [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        };
        RuntimeLog::replaceServicesForTesting(std::move(services));
        RuntimeLog::setMinimumLevel(RuntimeLogLevel::info);
    }
    // The installed callback uses this object's mutex and lines, so the services are replaced
    // before the members are destroyed.
    ~CapturedLog() { installQuietRuntimeLog(); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // True when some line holds `text`.
    bool contains(const std::string& text) const {
        for (const auto& line : lines()) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    MapEnvironment environment_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A fresh folder, removed with everything in it.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "voltaro-batch-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, hence the mutable string.
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        path_ = pattern;
    }
    ~TemporaryFolder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy's destructor would remove a folder still in use.
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A profiler of its own over a trace file in `folder`, so tests never touch the program's trace
// files in /tmp.
inline std::unique_ptr<ComponentProfiler> makeTestProfiler(const TemporaryFolder& folder,
                                                           bool enabled = false) {
    return std::make_unique<ComponentProfiler>(BenchmarkProcessKind::daemon, "VoltaroDaemon",
                                               folder.file("trace.jsonl"), 3600.0, 1000, enabled,
                                               ComponentProfiler::systemServices());
}

// A file that cannot be opened reads as an empty string.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Replaces what the file held; the temporary stream closes at the end of the statement, so the
// text can be read back at once.
inline void writeFile(const std::string& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

} // namespace voltaro::testing
