/*
 * Finds workloads that hide behind ordinary processes and maps each one to the host processes that
 * carry it, with a share per process. Each provider covers one source: containers listed by
 * docker, cloudflared tunnels recognised by command line, launchd's job list, and systemd services
 * found through control groups. The composite provider runs its providers in order and joins their
 * results. Failed commands and unreadable processes yield no mapping, so one absent source does
 * not stop the others. The cloudflared provider alone carries state between calls, a mutex-guarded
 * cache of processes it has already examined.
 */
#include "collectors/hidden_workload_providers.h"

#include "core/text.h"
#include "platform/process_unit.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <unordered_map>

namespace voltaro {

namespace {

// The output of a run, or absent when it failed or exited non-zero.
std::optional<std::string> runForOutput(const ShellRunning& shell, const std::string& executable,
                                        const std::vector<std::string>& arguments) {
    // A command that cannot be started and one that exits non-zero look the same to callers: both
    // mean there is nothing to parse.
    try {
        ShellResult result = shell.run(executable, arguments);
        if (result.status != 0) {
            return std::nullopt;
        }
        return std::move(result.stdout);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Length of the Unicode white-space character at `i`, or 0 when there is none.
std::size_t whiteSpaceLength(std::string_view s, std::size_t i) {
    // Reading past the end yields 0, which matches none of the bytes tested below, so a sequence
    // cut off at the end of the text is not taken as white space.
    auto byte = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    unsigned c = byte(i);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
        return 1;
    }
    // These two-byte sequences are U+0085 and U+00A0.
    if (c == 0xC2 && (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0)) {
        return 2;
    }
    if (c == 0xE1 && byte(i + 1) == 0x9A && byte(i + 2) == 0x80) { // U+1680
        return 3;
    }
    if (c == 0xE2 && byte(i + 1) == 0x80) {
        unsigned d = byte(i + 2);
        // U+2000..U+200A, U+2028, U+2029, U+202F
        if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) {
            return 3;
        }
    }
    if (c == 0xE2 && byte(i + 1) == 0x81 && byte(i + 2) == 0x9F) { // U+205F
        return 3;
    }
    if (c == 0xE3 && byte(i + 1) == 0x80 && byte(i + 2) == 0x80) { // U+3000
        return 3;
    }
    return 0;
}

// The words are views into the line, so the text behind it must outlive them. Runs of white space,
// also at either end, produce no empty words.
std::vector<std::string_view> wordsOf(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    std::size_t start = 0;
    bool inWord = false;
    while (i < line.size()) {
        std::size_t space = whiteSpaceLength(line, i);
        if (space > 0) {
            if (inWord) {
                words.push_back(line.substr(start, i - start));
                inWord = false;
            }
            i += space;
        } else {
            if (!inWord) {
                start = i;
                inWord = true;
            }
            // Stepping by one byte is enough within a word: UTF-8 continuation bytes lie in 0x80
            // to 0xBF and match no first byte tested in whiteSpaceLength, so a multi-byte
            // character is never split.
            ++i;
        }
    }
    if (inWord) {
        words.push_back(line.substr(start));
    }
    return words;
}

// A whole word of an optional sign and decimal digits, within the 64-bit range.
std::optional<std::int64_t> integerWord(std::string_view word) {
    std::size_t start = 0;
    // std::from_chars takes no leading plus, so it is skipped by hand, and "+-5" is refused rather
    // than read as -5.
    if (!word.empty() && word.front() == '+') {
        start = 1;
        if (word.size() > 1 && word[1] == '-') {
            return std::nullopt;
        }
    }
    std::string_view digits = word.substr(start);
    if (digits.empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Trailing characters make the word invalid, so "12a" is absent, and so is a lone "-".
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

// Removes each occurrence in one pass from left to right; text joined by a removal is not searched
// again. The part must not be empty, or the search position would never advance.
std::string withoutEvery(std::string_view word, std::string_view part) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = word.find(part, start);
        if (at == std::string_view::npos) {
            out.append(word.substr(start));
            return out;
        }
        out.append(word.substr(start, at - start));
        start = at + part.size();
    }
}

} // namespace

// MARK: docker

DockerWorkloadProvider::DockerWorkloadProvider(std::shared_ptr<const ShellRunning> shell)
    : shell_(std::move(shell)) {}

// Going through env lets docker be found on the PATH. The format prints one container name per
// line; an empty result means either no containers or a failed command.
std::vector<std::string> DockerWorkloadProvider::fetchContainers() const {
    std::vector<std::string> names;
    auto output = runForOutput(*shell_, "/usr/bin/env", {"docker", "ps", "--format", "{{.Names}}"});
    if (!output) {
        return names;
    }
    for (std::string_view line : text::nonEmptyPieces(*output, '\n')) {
        std::string name = text::trimmed(line);
        if (!name.empty()) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

std::vector<HiddenWorkloadMapping>
DockerWorkloadProvider::discoverMappings(const std::vector<ProcessSample>& samples) const {
    std::vector<std::int64_t> hosts;
    for (const ProcessSample& sample : samples) {
        // A case-sensitive substring match, so "dockerd" and "containerd-shim" both count as
        // hosts.
        if (sample.name.find("docker") != std::string::npos ||
            sample.name.find("containerd") != std::string::npos) {
            hosts.push_back(sample.pid);
        }
    }
    // Returning here avoids launching the docker command when no sampled process could host a
    // container.
    if (hosts.empty()) {
        return {};
    }
    std::vector<std::string> containers = fetchContainers();
    if (containers.empty()) {
        return {};
    }
    std::vector<HiddenWorkloadHostShare> shares;
    shares.reserve(hosts.size());
    // No container is tied to a particular process, so every container gets the same even split
    // over all hosts: with four hosts each share is 0.25, and the shares of one mapping add up to
    // 1.
    const double share = 1.0 / static_cast<double>(hosts.size());
    for (std::int64_t pid : hosts) {
        shares.push_back(HiddenWorkloadHostShare{pid, share});
    }
    std::vector<HiddenWorkloadMapping> mappings;
    mappings.reserve(containers.size());
    for (std::string& name : containers) {
        mappings.push_back(
            HiddenWorkloadMapping{HiddenDrainKind::dockerContainer, std::move(name), shares});
    }
    return mappings;
}

// MARK: cloudflared

CloudflaredWorkloadProvider::CloudflaredWorkloadProvider(
    std::shared_ptr<const ProcessTable> processes)
    : processes_(std::move(processes)) {}

// Reads a command line only for processes not yet known, and remembers the outcome by pid, start
// time and name. The start time guards against a reused pid being mistaken for the earlier
// process.
std::vector<HiddenWorkloadMapping>
CloudflaredWorkloadProvider::discoverMappings(const std::vector<ProcessSample>& samples) const {
    std::vector<const ProcessSample*> listed;
    listed.reserve(samples.size());
    for (const ProcessSample& sample : samples) {
        listed.push_back(&sample);
    }
    // Ascending by pid; of a pid listed twice, its first sample counts.
    std::stable_sort(
        listed.begin(), listed.end(),
        [](const ProcessSample* a, const ProcessSample* b) { return a->pid < b->pid; });
    // std::unique drops only neighbouring duplicates, so it depends on the sort above; the stable
    // sort is what leaves the first sample in front.
    listed.erase(std::unique(listed.begin(), listed.end(),
                             [](const ProcessSample* a, const ProcessSample* b) {
                                 return a->pid == b->pid;
                             }),
                 listed.end());
    std::vector<HiddenWorkloadMapping> mappings;
    // Held until the cache is replaced, so concurrent calls cannot see a half-moved cache.
    std::lock_guard lock(mutex_);
    std::unordered_map<std::int64_t, Seen> seen;
    seen.reserve(listed.size());
    for (const ProcessSample* sample : listed) {
        // A command line changes with an exec, which shows as another name: a process seen
        // before under the same start and name is not read again.
        const auto before = seen_.find(sample->pid);
        if (sample->startTimeTicks && before != seen_.end() &&
            before->second.startTimeTicks == sample->startTimeTicks &&
            before->second.name == sample->name) {
            // An entry without a mapping is a remembered "not a tunnel", which spares ordinary
            // processes another read too.
            if (before->second.mapping) {
                mappings.push_back(*before->second.mapping);
            }
            // Moving out of the old cache is fine because each pid occurs once in the list and the
            // old cache is replaced after the loop.
            seen.emplace(sample->pid, std::move(before->second));
            continue;
        }
        std::optional<HiddenWorkloadMapping> mapping;
        if (const std::optional<std::string> line = processes_->commandLine(sample->pid)) {
            mapping = tunnelOf(sample->pid, *line);
        }
        if (mapping) {
            mappings.push_back(*mapping);
        }
        // Without a start time a later process with this pid could not be told apart, so nothing
        // is remembered and the command line is read again next time.
        if (sample->startTimeTicks) {
            seen.emplace(sample->pid,
                         Seen{sample->startTimeTicks, sample->name, std::move(mapping)});
        }
    }
    // What ended is dropped with it.
    seen_ = std::move(seen);
    return mappings;
}

std::optional<HiddenWorkloadMapping>
CloudflaredWorkloadProvider::tunnelOf(std::int64_t listed, const std::string& line) {
    // A cheap search first, so most command lines are never split into words.
    if (line.find("cloudflared") == std::string::npos) {
        return std::nullopt;
    }
    std::vector<std::string_view> words = wordsOf(line);
    if (words.empty()) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> pid = listed;
    bool mentionsCloudflared = std::any_of(words.begin(), words.end(), [](std::string_view w) {
        return w.find("cloudflared") != std::string_view::npos;
    });
    if (!mentionsCloudflared) {
        return std::nullopt;
    }
    // Only the tunnel's name is kept: the rest of the command line may hold its token.
    std::optional<std::string> identifier;
    // The flag must be a word of its own with its value in the next one: "cloudflared tunnel
    // --name web run" gives "web". If it is the last word, the search goes on below.
    auto nameFlag = std::find(words.begin(), words.end(), "--name");
    if (nameFlag != words.end() && nameFlag + 1 != words.end()) {
        identifier = std::string(*(nameFlag + 1));
    }
    if (!identifier) {
        // The second choice is a word such as "tunnel:web", which gives "web".
        auto tunnel = std::find_if(words.begin(), words.end(),
                                   [](std::string_view w) { return w.starts_with("tunnel:"); });
        if (tunnel != words.end()) {
            identifier = withoutEvery(*tunnel, "tunnel:");
        }
    }
    // The pid keeps unnamed tunnels apart: process 412 becomes "cloudflared-412".
    if (!identifier) {
        identifier = "cloudflared-" + std::to_string(*pid);
    }
    return HiddenWorkloadMapping{HiddenDrainKind::cloudflaredTunnel,
                                 std::move(*identifier),
                                 {HiddenWorkloadHostShare{*pid, 1.0}}};
}

// MARK: launchd

LaunchdServiceProvider::LaunchdServiceProvider(std::shared_ptr<const ShellRunning> shell)
    : shell_(std::move(shell)) {}

// The samples are not consulted; pids come from launchctl itself, so a mapping may name a process
// that was not sampled.
std::vector<HiddenWorkloadMapping>
LaunchdServiceProvider::discoverMappings(const std::vector<ProcessSample>&) const {
    auto output = runForOutput(*shell_, "/bin/launchctl", {"list"});
    if (!output) {
        return {};
    }
    return parseLaunchctlList(*output);
}

// Expects the columns pid, status and label. A line "412 0 com.example.agent" maps that label to
// process 412 with a full share.
std::vector<HiddenWorkloadMapping>
LaunchdServiceProvider::parseLaunchctlList(std::string_view output) {
    std::vector<HiddenWorkloadMapping> mappings;
    for (std::string_view line : text::nonEmptyPieces(output, '\n')) {
        std::vector<std::string_view> words = wordsOf(line);
        if (words.size() < 3) {
            continue;
        }
        std::optional<std::int64_t> pid = integerWord(words[0]);
        // This drops the heading line, whose first word is no number, and jobs that are not
        // running, which show "-" as their pid.
        if (!pid || *pid < 1) {
            continue;
        }
        mappings.push_back(HiddenWorkloadMapping{HiddenDrainKind::launchdService,
                                                 std::string(words[2]),
                                                 {HiddenWorkloadHostShare{*pid, 1.0}}});
    }
    return mappings;
}

// MARK: systemd services

SystemdServiceProvider::SystemdServiceProvider(std::shared_ptr<const ProcessTable> processes)
    : unitOf_([processes = std::move(processes)](std::int64_t pid) -> std::optional<ProcessUnit> {
          // An unreadable control group gives no unit, and discoverMappings then skips the
          // process.
          auto text = processes->controlGroup(pid);
          return text ? parseProcessUnit(*text) : std::nullopt;
      }) {}

SystemdServiceProvider::SystemdServiceProvider(std::shared_ptr<ProcessCPUReader> reader)
    : unitOf_([reader = std::move(reader)](std::int64_t pid) -> std::optional<ProcessUnit> {
          // Takes the unit from the reader's placement of the process instead of parsing the
          // control group here.
          auto placement = reader->placement(pid);
          return placement ? placement->unit : std::nullopt;
      }) {}

SystemdServiceProvider::SystemdServiceProvider(UnitLookup unitOf) : unitOf_(std::move(unitOf)) {}

std::string SystemdServiceProvider::serviceIdentifier(const ProcessUnit& unit) {
    std::string name = unescapeUnitName(unit.unit);
    if (!unit.userManager) {
        return name;
    }
    // Each user's manager runs its own services, often of the names the system's manager
    // uses (dbus.service): the manager's unit keeps them apart.
    for (std::string_view component : text::nonEmptyPieces(unit.controlGroup, '/')) {
        if (component.starts_with("user@") && component.ends_with(".service")) {
            return std::string(component) + "/" + name;
        }
    }
    // No manager was found in the path, so the plain name has to do.
    return name;
}

std::vector<HiddenWorkloadMapping>
SystemdServiceProvider::discoverMappings(const std::vector<ProcessSample>& samples) const {
    std::vector<HiddenWorkloadMapping> mappings;
    // One mapping per service of one manager, its processes in sample order.
    std::unordered_map<std::string, std::size_t> byIdentifier;
    for (const ProcessSample& sample : samples) {
        auto unit = unitOf_(sample.pid);
        // Processes outside any unit, and those in units of another kind, are left out.
        if (!unit || unit->kind != ProcessUnit::Kind::service) {
            continue;
        }
        std::string identifier = serviceIdentifier(*unit);
        // The stored value is the index the new mapping is about to take. An index stays valid as
        // the vector grows, where a pointer or reference would not. The key is copied, so the
        // identifier can still be moved below.
        auto [it, inserted] = byIdentifier.try_emplace(identifier, mappings.size());
        if (inserted) {
            mappings.push_back(
                HiddenWorkloadMapping{HiddenDrainKind::launchdService, std::move(identifier), {}});
        }
        // The process belongs wholly to its service, so each one has a share of 1.0; unlike the
        // docker shares, these are not divided among the processes.
        mappings[it->second].hostShares.push_back(HiddenWorkloadHostShare{sample.pid, 1.0});
    }
    return mappings;
}

// MARK: composite

CompositeHiddenWorkloadProvider::CompositeHiddenWorkloadProvider(
    std::vector<std::shared_ptr<const HiddenWorkloadProviding>> providers)
    : providers_(std::move(providers)) {}

// Results keep the order of the providers and are not merged, so a process claimed by two
// providers appears in both mappings.
std::vector<HiddenWorkloadMapping>
CompositeHiddenWorkloadProvider::discoverMappings(const std::vector<ProcessSample>& samples) const {
    std::vector<HiddenWorkloadMapping> all;
    for (const auto& provider : providers_) {
        std::vector<HiddenWorkloadMapping> some = provider->discoverMappings(samples);
        all.insert(all.end(), std::make_move_iterator(some.begin()),
                   std::make_move_iterator(some.end()));
    }
    return all;
}

} // namespace voltaro
