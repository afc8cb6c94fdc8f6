/*
 * Runs the powermetrics command through the injected shell and turns its report into per-process
 * and package power. collectNormalizedSample picks the command line by privilege, runs it, checks
 * the exit status, appends the raw output to a dump file if that is switched on, and then parses
 * it. A shell that throws, a non-zero status and a report without power each end in a
 * PowermetricsCollectorError, whose kind tells the cases apart. The dump is written before
 * parsing, so a report that turns out unusable is still on record.
 */
#include "batch/powermetrics_collector.h"

#include "batch/debug_switch.h"
#include "core/text.h"
#include "platform/shared_file.h"
#include "runtime/runtime_log.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace voltaro {

namespace {

constexpr std::string_view kPowermetricsComponent = "Powermetrics";

// "2026-12-12T13:45:02Z": UTC to the whole second.
std::string iso8601(Date date) {
    const double unix = std::floor(date.unixSeconds());
    // Tested before the cast, because converting a NaN or a value out of range to an integer type
    // is undefined. Such dates print as the epoch.
    if (!std::isfinite(unix) || unix < 0 || unix > 253402300799.0) {
        return "1970-01-01T00:00:00Z";
    }
    const auto seconds = static_cast<std::time_t>(unix);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    // tm_year counts from 1900 and tm_mon from 0, hence the two offsets.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

} // namespace

// The bare message is kept next to the prefixed description, so a caller can show either one.
PowermetricsCollectorError PowermetricsCollectorError::commandFailed(const std::string& message) {
    return {Kind::commandFailed, message, "powermetrics command failed: " + message};
}

PowermetricsCollectorError
PowermetricsCollectorError::insufficientPrivileges(const std::string& message) {
    return {Kind::insufficientPrivileges, message,
            "powermetrics requires admin privileges: " + message};
}

PowermetricsCollectorError PowermetricsCollectorError::emptyOrUnparseableOutput() {
    return {Kind::emptyOrUnparseableOutput, {}, "powermetrics returned no usable power data."};
}

// An environment or clock handed in is held by reference and must outlive the collector. The root
// test is stored as a function and asked at each collection, not once here.
PowermetricsCollector::PowermetricsCollector(std::shared_ptr<const ShellRunning> shell,
                                             PowermetricsParser parser,
                                             PowermetricsCollectorEnvirons environs)
    : shell_(std::move(shell)), parser_(parser),
      environment_(environs.environment ? *environs.environment : ProcessEnvironment::shared()),
      clock_(environs.clock ? *environs.clock : SystemClock::shared()),
      isRoot_(environs.isRoot ? std::move(environs.isRoot) : [] { return ::geteuid() == 0; }),
      debugFlagPath_(std::move(environs.debugFlagPath)) {}

// The first "-n" belongs to nice and sets the priority, the second belongs to powermetrics and
// sets the number of samples, so their places in the list matter.
PowermetricsCollector::Command PowermetricsCollector::command(bool asRoot) {
    std::vector<std::string> arguments = {"-n",         "20",    "/usr/bin/powermetrics",
                                          "-n",         "1",     "--show-process-energy",
                                          "--samplers", "tasks", "--show-all"};
    if (asRoot) {
        return {"/usr/bin/nice", std::move(arguments)};
    }
    // With "-n" sudo fails at once instead of waiting for a password that nobody would type. The
    // nice path becomes an argument here, since sudo is now the program that is started.
    arguments.insert(arguments.begin(), {"-n", "/usr/bin/nice"});
    return {"/usr/bin/sudo", std::move(arguments)};
}

bool PowermetricsCollector::isRawDumpEnabled() const {
    return debugSwitchEnabled(environment_, std::string(rawDumpVariable), debugFlagPath_);
}

std::string PowermetricsCollector::rawDumpPath() const {
    const auto path = environment_.value(std::string(rawDumpPathVariable));
    // A variable that is set but empty counts as unset, so the path is never empty.
    return path && !path->empty() ? *path : std::string(defaultRawDumpPath);
}

// Runs only after a command with status zero. A failed write is logged and goes no further, so the
// dump cannot cost the sample. The byte counts tell how long the two verbatim blocks are.
void PowermetricsCollector::writeRawDumpIfEnabled(const Command& command,
                                                  const ShellResult& result) const {
    if (!isRawDumpEnabled()) {
        return;
    }
    const std::string path = rawDumpPath();
    const std::string record = fmt::format(
        "----- {} -----\ncommand: {} {}\nstatus: {}\nstderr-bytes: {}\nstdout-bytes: "
        "{}\nstdout:\n{}\nstderr:\n{}\n",
        iso8601(clock_.now()), command.executable, fmt::join(command.arguments, " "), result.status,
        result.stderr.size(), result.stdout.size(), result.stdout, result.stderr);
    // The dump may be written as root into /tmp: never through a link, private to its owner.
    std::string error;
    if (!appendToSharedFile(path, record, 0600, &error)) {
        RuntimeLog::warn(kPowermetricsComponent, "Failed to write raw dump file: " + error);
    }
}

PowermetricsParseOutput PowermetricsCollector::collectNormalizedSample() const {
    const Date start = clock_.now();
    const Command cmd = command(isRoot_());
    RuntimeLog::info(kPowermetricsComponent,
                     fmt::format("Starting powermetrics fetch: {} {}", cmd.executable,
                                 fmt::join(cmd.arguments, " ")));

    ShellResult result;
    // Turns an exception of the shell into the collector's own error type, so the caller has one
    // type to handle.
    try {
        result = shell_->run(cmd.executable, cmd.arguments);
    } catch (const std::exception& e) {
        RuntimeLog::error(kPowermetricsComponent,
                          std::string("powermetrics execution failed: ") + e.what());
        throw PowermetricsCollectorError::commandFailed(e.what());
    }

    const double elapsed = clock_.now().secondsSince(start);
    RuntimeLog::info(kPowermetricsComponent,
                     fmt::format("powermetrics command completed in {:.3f}s with status={}, "
                                 "stdoutBytes={}, stderrBytes={}",
                                 elapsed, result.status, result.stdout.size(),
                                 result.stderr.size()));

    // Comes before the dump, so the output of a failed run is not written there; its first stderr
    // line goes to the log and into the error.
    if (result.status != 0) {
        const auto stderrLines = text::nonEmptyPieces(result.stderr, '\n');
        // The placeholder covers a command that fails without a word, where front() would have no
        // element to return.
        const std::string firstLine(stderrLines.empty() ? "<empty>" : stderrLines.front());
        RuntimeLog::error(kPowermetricsComponent, fmt::format("powermetrics non-zero status={}, "
                                                              "firstStderrLine={}",
                                                              result.status, firstLine));
        // A refusal by sudo is recognised by its wording, for example "a password is required", in
        // any letter case. The whole of stderr is searched, although the error carries only its
        // first line.
        const std::string lower = text::lowercased(result.stderr);
        if (lower.find("password") != std::string::npos ||
            lower.find("not in the sudoers") != std::string::npos) {
            throw PowermetricsCollectorError::insufficientPrivileges(firstLine);
        }
        throw PowermetricsCollectorError::commandFailed(firstLine);
    }

    writeRawDumpIfEnabled(cmd, result);
    PowermetricsParseOutput output = parser_.parse(result.stdout);
    RuntimeLog::info(kPowermetricsComponent,
                     fmt::format("Parsed powermetrics output: processes={}, packageW={:.2f}, "
                                 "totalSystemWatts={}",
                                 output.processes.size(), output.combinedPackageW,
                                 output.totalSystemWatts
                                     ? fmt::format("{:.2f}", *output.totalSystemWatts)
                                     : std::string("nil")));

    // One source is enough: a report with processes but no package watts passes, and so does a
    // positive system figure alone. A system figure of 0 does not count.
    const bool usable = !output.processes.empty() || output.hasPackagePower() ||
                        (output.totalSystemWatts && *output.totalSystemWatts > 0);
    if (usable) {
        return output;
    }
    std::vector<std::string> preview;
    for (const auto& line : text::nonEmptyPieces(result.stdout, '\n')) {
        // A piece can consist of white space alone, so it is trimmed and tested again; the limit
        // of 16 counts only the lines that are kept.
        std::string trimmedLine = text::trimmed(line);
        if (!trimmedLine.empty()) {
            preview.push_back(std::move(trimmedLine));
            if (preview.size() == 16) {
                break;
            }
        }
    }
    RuntimeLog::error(kPowermetricsComponent,
                      fmt::format("powermetrics parse produced no process/package/system power. "
                                  "preview={}",
                                  fmt::join(preview, " | ")));
    throw PowermetricsCollectorError::emptyOrUnparseableOutput();
}

} // namespace voltaro
