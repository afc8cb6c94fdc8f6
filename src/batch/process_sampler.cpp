/*
 * Takes one ps listing, replaces its CPU column with the change measured since the previous
 * sample, ranks the rows and turns them into named samples. Each line goes through parsePSLine,
 * has its CPU figure swapped by pid, and is then placed by insert, which must see the final figure
 * because it ranks on it. Names are resolved last, so a plain top-N request does the metadata and
 * file lookups for the ranked rows only. Copies of a sampler share the CPU source and the time of
 * the last read, guarded by one mutex.
 */
#include "batch/process_sampler.h"

#include "batch/debug_switch.h"
#include "core/benchmark_component.h"
#include "core/decimal_integer.h"
#include "core/text.h"
#include "platform/process_table.h"
#include "runtime/runtime_log.h"

#include <fmt/format.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <limits>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>

namespace voltaro {

namespace {

constexpr std::string_view kSamplerComponent = "ProcessSampler";
// The trailing "=" of each column suppresses the header line, and -ww keeps long command lines
// from being cut. The column order must match the scan order in parsePSLine, with command last
// because it can hold spaces.
const std::vector<std::string> kPSArguments = {"-A", "-ww", "-o",
                                               "pid=,ppid=,%cpu=,%mem=,command="};

bool isBlankChar(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

void skipBlanks(std::string_view s, std::size_t& i) {
    while (i < s.size() && isBlankChar(s[i])) {
        ++i;
    }
}

std::optional<std::int64_t> scanInteger(std::string_view s, std::size_t& i) {
    skipBlanks(s, i);
    return scanDecimalInteger(s, i);
}

// Reads forms such as "12.5", ".5", "5." and "1e3" and leaves i just past the number. Text without
// a digit, "inf" and "nan" included, gives none; i may have moved by then, so a caller has to give
// up on the line.
std::optional<double> scanDecimal(std::string_view s, std::size_t& i) {
    skipBlanks(s, i);
    std::size_t start = i;
    if (i < s.size() && s[i] == '+') {
        // std::from_chars accepts a leading minus but not a plus, so the plus is left out of the
        // range it is given.
        ++start;
        ++i;
    } else if (i < s.size() && s[i] == '-') {
        ++i;
    }
    std::size_t digitCount = 0;
    while (i < s.size() && isDigit(s[i])) {
        ++i;
        ++digitCount;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && isDigit(s[i])) {
            ++i;
            ++digitCount;
        }
    }
    if (digitCount == 0) {
        return std::nullopt;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        // The exponent is taken only when a digit follows: in "5e" the number ends after the 5 and
        // i stays on the "e".
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) {
            ++j;
        }
        if (j < s.size() && isDigit(s[j])) {
            while (j < s.size() && isDigit(s[j])) {
                ++j;
            }
            i = j;
        }
    }
    double value = 0;
    const auto [ptr, ec] = std::from_chars(s.data() + start, s.data() + i, value);
    // Requires the conversion to use exactly the scanned text, and turns an out-of-range value
    // such as 1e999 into none.
    if (ec != std::errc() || ptr != s.data() + i || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// Follows symbolic links and is true for directories too. A path that stat cannot reach, for
// instance for lack of permission, counts as absent.
bool pathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Splits at Unicode white space, dropping empty pieces.
std::vector<std::string> whiteSpacePieces(std::string_view s) {
    std::vector<std::string> pieces;
    std::string current;
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t start = i;
        // Whole code points, so a multi-byte space is one separator.
        const auto lead = static_cast<unsigned char>(s[i]);
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // A multi-byte sequence cut off at the end of the text must not carry i past the end.
        length = std::min(length, s.size() - i);
        i += length;
        const std::string_view piece = s.substr(start, length);
        // A single code point that trims to nothing is white space, so this splitter and
        // text::trimmed agree on what separates words.
        if (text::trimmed(piece).empty()) {
            if (!current.empty()) {
                pieces.push_back(std::move(current));
                current.clear();
            }
        } else {
            current.append(piece);
        }
    }
    if (!current.empty()) {
        pieces.push_back(std::move(current));
    }
    return pieces;
}

} // namespace

// The cache, profiler, environment and clock are kept as references, so whatever the caller passes
// in must outlive the sampler and its copies. The defaults are looked up once, here.
ProcessSampler::ProcessSampler(std::shared_ptr<const ShellRunning> shell,
                               ProcessSamplerEnvirons environs)
    : shell_(std::move(shell)), recentCPU_(std::make_shared<RecentCPU>()),
      metadataResolver_(environs.metadataResolver ? std::move(environs.metadataResolver)
                                                  : RunningProcessMetadataCache::Resolver(
                                                        &RunningProcessMetadataResolver::resolve)),
      metadataCache_(environs.metadataCache ? *environs.metadataCache
                                            : RunningProcessMetadataCache::shared()),
      profiler_(environs.profiler ? *environs.profiler : ComponentProfiler::current()),
      environment_(environs.environment ? *environs.environment : ProcessEnvironment::shared()),
      clock_(environs.clock ? *environs.clock : SystemClock::shared()),
      nameDebugFlagPath_(std::move(environs.nameDebugFlagPath)) {
    recentCPU_->source =
        environs.recentCPU
            ? std::move(environs.recentCPU)
            : std::make_shared<ProcFSProcessCPURowSource>(std::make_shared<LinuxProcessTable>());
}

// The lock covers both the time stamp and the read, so copies sampling at once cannot pair one
// call's interval with another call's reading. When no rows can be read the map is empty, and
// every process then counts 0.
std::unordered_map<std::int64_t, double> ProcessSampler::recentCPUPercent() const {
    std::unordered_map<std::int64_t, double> byPID;
    const std::lock_guard lock(recentCPU_->mutex);
    const Date now = clock_.now();
    const double interval = recentCPU_->lastRead ? now.secondsSince(*recentCPU_->lastRead) : 0.0;
    recentCPU_->lastRead = now;
    // The first read, and a clock that stepped backwards, pass an interval of 0 and never a
    // negative one.
    if (auto rows = recentCPU_->source->readRows(interval > 0.0 ? interval : 0.0)) {
        for (const auto& row : *rows) {
            // The first row of a repeated pid wins. NaN and infinity become 0 because NaN compares
            // false with everything and would upset the ranking in insert.
            byPID.emplace(row.pid, std::isfinite(row.cpuPercent) ? row.cpuPercent : 0.0);
        }
    }
    return byPID;
}

std::vector<ProcessSample> ProcessSampler::sampleTopProcesses(std::int64_t limit) const {
    return sampleProcesses(limit, false).sampledProcesses;
}

ProcessSamplingSnapshot ProcessSampler::sampleProcessTree(std::int64_t limit) const {
    return sampleProcesses(limit, true);
}

// The listing is run and checked before the CPU read, so a failed ps throws without moving the
// time from which the next interval is measured.
ProcessSamplingSnapshot ProcessSampler::sampleProcesses(std::int64_t limit,
                                                        bool includeAllProcesses) const {
    const ShellResult result = shell_->run("/bin/ps", kPSArguments);
    if (result.status != 0) {
        throw ShellRunnerError::nonZeroExit(result);
    }
    const std::string correlationID = profiler_.makeCorrelationID("process-sampler");
    // A limit of 0 or below is raised to 1, so at least the busiest process is returned when any
    // line parses.
    const std::int64_t effectiveLimit = limit > 1 ? limit : 1;

    const std::unordered_map<std::int64_t, double> recent = recentCPUPercent();
    std::vector<Entry> all;
    std::vector<Entry> top;
    // The lambda fills all and top by reference and both are read straight afterwards, so it has
    // to have finished when measure returns.
    profiler_.measure(BenchmarkComponent::daemonSampleProcessSampler, std::nullopt, correlationID,
                      {{"stage", "parse"},
                       {"limit", std::to_string(effectiveLimit)},
                       {"includeAll", includeAllProcesses ? "1" : "0"}},
                      [&] {
                          // One sample per pid: a later line with a pid already seen (a fragment of
                          // a command line that holds a line break, say) is not a process of its
                          // own.
                          std::unordered_set<std::int64_t> seen;
                          std::string_view rest = result.stdout;
                          while (!rest.empty()) {
                              // A "\r\n" pair yields an extra empty line, which parsePSLine
                              // rejects.
                              std::size_t end = rest.find_first_of("\n\r");
                              const std::string_view line = rest.substr(0, end);
                              rest = end == std::string_view::npos ? std::string_view()
                                                                   : rest.substr(end + 1);
                              auto entry = parsePSLine(line);
                              // The pid is recorded only once the line has parsed, so a malformed
                              // line does not block a later good one with the same pid.
                              if (!entry || !seen.insert(entry->pid).second) {
                                  continue;
                              }
                              const auto cpu = recent.find(entry->pid);
                              // Overwrites the parsed %cpu. A process the CPU source did not
                              // report counts 0, and a reported pid absent from the listing is
                              // ignored.
                              entry->cpuPercent = cpu == recent.end() ? 0.0 : cpu->second;
                              // insert copies the entry, so it must run before the move into all
                              // on the next line.
                              insert(*entry, top, static_cast<std::size_t>(effectiveLimit));
                              all.push_back(std::move(*entry));
                          }
                      });

    // One time stamp serves the metadata lookups of the whole snapshot.
    const Date now = clock_.now();
    ProcessSamplingSnapshot snapshot;
    if (!includeAllProcesses) {
        snapshot.sampledProcesses.reserve(top.size());
        for (const auto& entry : top) {
            snapshot.sampledProcesses.push_back(resolveProcessSample(entry, now));
        }
        return snapshot;
    }
    snapshot.allProcesses.reserve(all.size());
    // Maps a pid to its index in allProcesses, so the ranked list below copies samples already
    // resolved. Each process is looked up once and both lists show the same name for it.
    std::unordered_map<std::int64_t, std::size_t> byPID;
    for (const auto& entry : all) {
        byPID.emplace(entry.pid, snapshot.allProcesses.size());
        snapshot.allProcesses.push_back(resolveProcessSample(entry, now));
    }
    for (const auto& entry : top) {
        if (auto it = byPID.find(entry.pid); it != byPID.end()) {
            snapshot.sampledProcesses.push_back(snapshot.allProcesses[it->second]);
        }
    }
    return snapshot;
}

// A single cursor i walks the fields from left to right and the rest is the command. For example "
// 42 1 0.5 1.2 /bin/foo -x" gives pid 42, parent 1, CPU 0.5, memory 1.2 and "/bin/foo -x".
std::optional<ProcessSampler::Entry> ProcessSampler::parsePSLine(std::string_view line) {
    const std::string trimmedLine = text::trimmed(line);
    if (trimmedLine.empty()) {
        return std::nullopt;
    }
    const std::string_view s = trimmedLine;
    std::size_t i = 0;
    const auto pid = scanInteger(s, i);
    if (!pid) {
        return std::nullopt;
    }
    const auto parentPID = scanInteger(s, i);
    if (!parentPID) {
        return std::nullopt;
    }
    const auto cpu = scanDecimal(s, i);
    if (!cpu) {
        return std::nullopt;
    }
    const auto mem = scanDecimal(s, i);
    if (!mem) {
        return std::nullopt;
    }
    std::string commandLine = text::trimmed(s.substr(i));
    if (commandLine.empty()) {
        return std::nullopt;
    }
    // Process ids are 32-bit; anything else is not a process line.
    constexpr std::int64_t maxPID = std::numeric_limits<std::int32_t>::max();
    // The range check also keeps the later cast of the pid to std::int32_t exact. 0 is accepted
    // for both ids.
    if (*pid < 0 || *pid > maxPID || *parentPID < 0 || *parentPID > maxPID) {
        return std::nullopt;
    }
    return Entry{*pid, *parentPID, *cpu, *mem, std::move(commandLine)};
}

// Needs top to be in rank order already. With limit 2 and top holding pid 9 at 50 and pid 4 at 10,
// a new pid 3 at 10 goes before pid 4 on the lower pid, and pid 4 drops off.
void ProcessSampler::insert(const Entry& entry, std::vector<Entry>& top, std::size_t limit) {
    for (auto it = top.begin(); it != top.end(); ++it) {
        const bool ranksAfter = it->cpuPercent < entry.cpuPercent ||
                                (it->cpuPercent == entry.cpuPercent && it->pid > entry.pid);
        if (ranksAfter) {
            top.insert(it, entry);
            if (top.size() > limit) {
                top.pop_back();
            }
            // Inserting invalidates the iterator, so the loop must not go on.
            return;
        }
    }
    // Reached when the entry ranks behind everything held; it is kept only if there is still room.
    if (top.size() < limit) {
        top.push_back(entry);
    }
}

std::optional<std::string> ProcessSampler::executableToken(std::string_view commandLine) {
    const std::string trimmedLine = text::trimmed(commandLine);
    if (trimmedLine.empty()) {
        return std::nullopt;
    }
    const char first = trimmedLine.front();
    // Quoted text keeps its spaces: "/opt/My App/run" -v gives /opt/My App/run. Without a closing
    // quote the token runs to the end of the line.
    if (first == '"' || first == '\'') {
        std::string token;
        for (std::size_t i = 1; i < trimmedLine.size(); ++i) {
            const char c = trimmedLine[i];
            // A backslash takes the next character literally, so an escaped quote does not end the
            // token. A lone backslash at the very end is dropped.
            if (c == '\\') {
                if (i + 1 < trimmedLine.size()) {
                    token.push_back(trimmedLine[++i]);
                }
                continue;
            }
            if (c == first) {
                break;
            }
            token.push_back(c);
        }
        if (token.empty()) {
            return std::nullopt;
        }
        return token;
    }
    auto pieces = whiteSpacePieces(trimmedLine);
    if (pieces.empty()) {
        return std::nullopt;
    }
    return std::move(pieces.front());
}

std::optional<std::string> ProcessSampler::resolvedCommandPath(std::string_view commandLine) {
    return resolvedCommandPath(commandLine, pathExists);
}

std::optional<std::string>
ProcessSampler::resolvedCommandPath(std::string_view commandLine,
                                    const std::function<bool(const std::string&)>& exists) {
    const std::string trimmedLine = text::trimmed(commandLine);
    if (const auto token = executableToken(commandLine)) {
        // A command line that is just one word is accepted without a file test, so names that are
        // not paths come through too. Otherwise the token must exist, and if it does, no longer
        // run of words is tried.
        if (*token == commandLine || *token == trimmedLine || exists(*token)) {
            return token;
        }
    }
    // Only an absolute path is searched for with its spaces; for other text the caller falls back
    // to the whole command line.
    if (trimmedLine.empty() || trimmedLine.front() != '/') {
        return std::nullopt;
    }
    // Candidates are the leading words joined by single spaces, longest first. A path longer
    // than PATH_MAX names no file, so a command line of thousands of words costs no more than
    // one of a few hundred.
    const std::vector<std::string> pieces = whiteSpacePieces(trimmedLine);
    std::string joined;
    // Holds the length of joined after each word. "/opt/My App/run -v" gives 7, 15 and 18, so the
    // tests below try the 18-byte text, then "/opt/My App/run", then "/opt/My".
    std::vector<std::size_t> ends;
    for (const auto& piece : pieces) {
        const std::size_t length = joined.size() + (joined.empty() ? 0 : 1) + piece.size();
        if (length > PATH_MAX) {
            break;
        }
        if (!joined.empty()) {
            joined += ' ';
        }
        joined += piece;
        ends.push_back(joined.size());
    }
    for (auto end = ends.rbegin(); end != ends.rend(); ++end) {
        std::string candidate = joined.substr(0, *end);
        if (exists(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

namespace {

struct ResolvedName {
    std::string name;
    // The name is the whole command line, arguments included.
    bool isCommandLine = false;
};

// Metadata comes first, then a path found in the command line, then the command line itself. The
// bundle path is considered only when there is no executable path; a blank candidate falls through
// to the command line.
ResolvedName resolveName(std::string_view commandLine,
                         const std::optional<RunningProcessMetadata>& metadata) {
    if (metadata) {
        const std::optional<std::string>& candidate =
            metadata->executablePath ? metadata->executablePath : metadata->bundlePath;
        if (candidate && !text::trimmed(*candidate).empty()) {
            return {*candidate, false};
        }
    }
    if (auto path = ProcessSampler::resolvedCommandPath(commandLine)) {
        return {std::move(*path), false};
    }
    return {text::trimmed(commandLine), true};
}

} // namespace

std::string
ProcessSampler::resolveProcessName(std::string_view commandLine,
                                   const std::optional<RunningProcessMetadata>& metadata) {
    return resolveName(commandLine, metadata).name;
}

bool ProcessSampler::isNameDebugEnabled() const {
    return debugSwitchEnabled(environment_, std::string(nameDebugVariable), nameDebugFlagPath_);
}

// The name is logged before it is moved into the sample, and that order must stay.
ProcessSample ProcessSampler::resolveProcessSample(const Entry& entry, Date now) const {
    const auto metadata =
        metadataCache_.resolve(static_cast<std::int32_t>(entry.pid), now, metadataResolver_);
    ResolvedName resolved = resolveName(entry.commandLine, metadata);
    if (isNameDebugEnabled()) {
        // Command lines can carry secrets (tokens, passwords in arguments): log the executable
        // only, never the arguments.
        const std::string logged = resolved.isCommandLine
                                       ? executableToken(resolved.name).value_or(std::string())
                                       : resolved.name;
        RuntimeLog::info(
            kSamplerComponent,
            fmt::format("pid={} cpu={:.2f} raw={} resolved={}", entry.pid, entry.cpuPercent,
                        executableToken(entry.commandLine).value_or(std::string()), logged));
    }
    ProcessSample sample;
    sample.pid = entry.pid;
    // ps reports parent 0 for a process without a parent, such as pid 1; parentPID is then left
    // unset.
    if (entry.parentPID >= 1) {
        sample.parentPID = entry.parentPID;
    }
    sample.name = std::move(resolved.name);
    if (metadata) {
        sample.bundleID = metadata->bundleID;
    }
    sample.cpuPercent = entry.cpuPercent;
    return sample;
}

} // namespace voltaro
