/*
 * Turns a trace file into ranked cost lists. The path overload of summarize loads the whole file,
 * checks that it is UTF-8 and decodes one record per non-empty line; the other overload computes
 * self times, sorts the records into cost lists and aggregates those by span name or by function.
 * Self times are matched to records by index, so the two vectors must keep the same order and
 * length. No state is kept between calls.
 */
#include "core/benchmark_trace_analyzer.h"
#include "core/error_text.h"
#include "core/text.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace voltaro {

// The counters and lists keep their zero and empty defaults; summarize starts from this value too
// and then fills it in.
BenchmarkTraceSummary BenchmarkTraceSummary::empty(std::string path) {
    BenchmarkTraceSummary summary;
    summary.path = std::move(path);
    return summary;
}

namespace {

// Reads until end of file and returns the bytes unchanged. Only a file that does not exist sets
// `missing`; other failures, such as denied permission, throw, so the caller can tell "no trace
// yet" from "trace unreadable".
std::string readWholeFile(const std::string& path, bool& missing) {
    missing = false;
    int fd;
    // A signal can interrupt open before it finishes; that is not a failure, so the call is
    // repeated.
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT) {
            missing = true;
            return {};
        }
        throw BenchmarkTraceReadError(
            fmt::format("cannot open trace {}: {}", path, errorText(errno)));
    }
    std::string content;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // Saved before close, which may overwrite errno and so change the reported reason.
            const int err = errno;
            ::close(fd);
            throw BenchmarkTraceReadError(
                fmt::format("cannot read trace {}: {}", path, errorText(err)));
        }
        if (n == 0) {
            break;
        }
        // A read may return fewer bytes than the buffer holds, so only the n bytes received are
        // appended.
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

// Decodes each sequence and checks the resulting code point, because correct bit patterns alone
// are not enough. E2 82 AC decodes to 0x20AC and passes; C0 80 has the shape of a two-byte
// sequence but decodes to 0, which is below 0x80, and is refused.
bool isValidUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t length;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Checked before the continuation bytes are read, so a sequence cut off at the end of the
        // text is refused and not read past its end.
        if (i + length > s.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
        if ((length == 2 && cp < 0x80) || (length == 3 && cp < 0x800) ||
            (length == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// Ascending with NaN after every number, so the sort keeps a strict weak order.
bool lessNumber(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) {
        return !std::isnan(a) && std::isnan(b);
    }
    return a < b;
}

// Clamps the wanted length to between 1 and what is available: with 5 rows, a topCount of 0 or -3
// gives 1 and 10 gives 5. With no rows the result is 0, so the resize in the callers only ever
// shrinks.
std::size_t listLength(std::int64_t topCount, std::size_t available) {
    const std::uint64_t wanted = topCount < 1 ? 1u : static_cast<std::uint64_t>(topCount);
    return wanted < available ? static_cast<std::size_t>(wanted) : available;
}

// Only the exact text "1" counts; a missing key or a value such as "true" does not.
bool hasContextOne(const ComponentProfileEvent& event, const char* key) {
    const auto it = event.context.find(key);
    return it != event.context.end() && it->second == "1";
}

// Running figures for one span name; the average is worked out only at the end.
struct NameState {
    std::int64_t count = 0;
    double total = 0;
    double max = 0;
};

// Per span name: count, sum and largest of the counted values.
std::vector<BenchmarkTraceAggregate>
aggregateByName(const std::vector<std::pair<const ComponentProfileEvent*, double>>& entries,
                std::int64_t topCount) {
    std::map<std::string, NameState> byName;
    for (const auto& [event, value] : entries) {
        auto& state = byName[event->component];
        // The first value always sets the maximum, so the initial 0 never competes with real
        // values.
        if (state.count == 0 || value > state.max) {
            state.max = value;
        }
        state.total += value;
        ++state.count;
    }
    std::vector<BenchmarkTraceAggregate> result;
    result.reserve(byName.size());
    for (const auto& [name, state] : byName) {
        result.push_back({name, state.count, state.total,
                          state.total / static_cast<double>(state.count < 1 ? 1 : state.count),
                          state.max});
    }
    // The map already orders by name, which the stable sort keeps for ties.
    std::stable_sort(result.begin(), result.end(), [](const auto& a, const auto& b) {
        // Largest single value first, then largest total, then name.
        if (a.maxDurationMs != b.maxDurationMs) {
            return lessNumber(b.maxDurationMs, a.maxDurationMs);
        }
        return lessNumber(b.totalDurationMs, a.totalDurationMs);
    });
    result.resize(listLength(topCount, result.size()));
    return result;
}

// Whole and self durations are kept side by side: the maximum is taken over whole durations, while
// the ranking and the average use self time.
struct FunctionAggregateState {
    std::int64_t count = 0;
    double totalDurationMs = 0;
    double selfDurationMs = 0;
    double maxDurationMs = 0;
    double mainThreadSelfDurationMs = 0;
};

std::vector<BenchmarkFunctionTraceAggregate>
aggregateByFunction(const std::vector<std::pair<const ComponentProfileEvent*, double>>& costs,
                    std::int64_t topCount) {
    std::map<std::string, FunctionAggregateState> byLabel;
    for (const auto& [event, self] : costs) {
        auto& state = byLabel[event->functionCostLabel()];
        if (state.count == 0 || event->durationMs > state.maxDurationMs) {
            state.maxDurationMs = event->durationMs;
        }
        ++state.count;
        state.totalDurationMs += event->durationMs;
        state.selfDurationMs += self;
        // The share of self time spent blocking the interface thread, so one function can show
        // both its full cost and this part of it.
        if (event->blocksUIThread()) {
            state.mainThreadSelfDurationMs += self;
        }
    }
    std::vector<BenchmarkFunctionTraceAggregate> result;
    result.reserve(byLabel.size());
    for (const auto& [label, s] : byLabel) {
        result.push_back({label, s.count, s.totalDurationMs, s.selfDurationMs,
                          s.selfDurationMs / static_cast<double>(s.count < 1 ? 1 : s.count),
                          s.maxDurationMs, s.mainThreadSelfDurationMs});
    }
    std::stable_sort(result.begin(), result.end(), [](const auto& a, const auto& b) {
        // Ranked by summed self time, then by longest single call; remaining ties stay in label
        // order from the map.
        if (a.selfDurationMs != b.selfDurationMs) {
            return lessNumber(b.selfDurationMs, a.selfDurationMs);
        }
        return lessNumber(b.maxDurationMs, a.maxDurationMs);
    });
    result.resize(listLength(topCount, result.size()));
    return result;
}

} // namespace

std::vector<ComponentProfileEvent> BenchmarkTraceAnalyzer::loadEvents(const std::string& path) {
    bool missing = false;
    const std::string content = readWholeFile(path, missing);
    if (missing) {
        return {};
    }
    // The whole text is checked before any line is decoded, so a bad byte on the last line fails
    // as a read error even if an earlier line is not valid JSON.
    if (!isValidUtf8(content)) {
        throw BenchmarkTraceReadError(fmt::format("trace {} is not UTF-8 text", path));
    }
    std::vector<ComponentProfileEvent> events;
    for (const auto line : text::nonEmptyLines(content)) {
        nlohmann::json object;
        try {
            object = nlohmann::json::parse(line);
        } catch (const nlohmann::json::exception& e) {
            // Rethrown as the project's decoding error, so callers need not know the JSON
            // library's exceptions.
            throw JsonDecodingError(e.what());
        }
        events.push_back(fromJson<ComponentProfileEvent>(object));
    }
    return events;
}

// Sweeps each group in start order with a stack of open spans and charges each span to the
// innermost one that contains it. With A 0-100, B 10-40, C 15-20 and D 50-70, A is charged 30 + 20
// and B is charged 5, which gives self times 50, 25, 5 and 20.
std::vector<double>
BenchmarkTraceAnalyzer::selfDurations(const std::vector<ComponentProfileEvent>& events) {
    std::vector<double> childTotal(events.size(), 0.0);

    std::unordered_map<std::string, std::vector<std::size_t>> groups;
    std::vector<std::string> groupOrder;
    for (std::size_t i = 0; i < events.size(); ++i) {
        // Spans nest only within one correlation id and one thread; overlap across threads is
        // parallel work and must not be deducted.
        const std::string key = events[i].correlationID + "|" + events[i].threadLabel;
        auto [it, inserted] = groups.try_emplace(key);
        if (inserted) {
            groupOrder.push_back(key);
        }
        it->second.push_back(i);
    }

    struct Interval {
        std::size_t position;
        double end;
    };
    for (const auto& key : groupOrder) {
        auto& members = groups[key];
        std::stable_sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
            const auto& ea = events[a];
            const auto& eb = events[b];
            // Compared in both directions instead of with ==, so two NaN starts count as equal and
            // the duration decides.
            if (lessNumber(ea.startedAtUnixMs, eb.startedAtUnixMs)) {
                return true;
            }
            if (lessNumber(eb.startedAtUnixMs, ea.startedAtUnixMs)) {
                return false;
            }
            // The enclosing (longer) span first; then trace order, which the stable sort keeps.
            return lessNumber(eb.durationMs, ea.durationMs);
        });
        std::vector<Interval> stack;
        for (const std::size_t position : members) {
            const double start = events[position].startedAtUnixMs;
            const double end = start + events[position].durationMs;
            // Spans that have ended are dropped. The <= makes a span that starts exactly where
            // another ends its sibling: 0-10 followed by 10-20 deducts nothing.
            while (!stack.empty() && stack.back().end <= start) {
                stack.pop_back();
            }
            // A span that ends before the new one does cannot contain it. For 0-10 and 5-15 the
            // first is dropped and not charged; the next span outward, if one remains, takes the
            // charge.
            while (!stack.empty() && stack.back().end < end) {
                stack.pop_back();
            }
            if (!stack.empty()) {
                // Only the direct parent is charged; charging outer spans as well would deduct the
                // same time from them twice.
                childTotal[stack.back().position] += events[position].durationMs;
            }
            stack.push_back({position, end});
        }
    }

    std::vector<double> self(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        const double value = events[i].durationMs - childTotal[i];
        self[i] = value > 0 ? value : 0.0; // negative or NaN gives 0
    }
    return self;
}

BenchmarkTraceSummary
BenchmarkTraceAnalyzer::summarize(const std::vector<ComponentProfileEvent>& events,
                                  const std::string& path, std::int64_t topCount) {
    const std::vector<double> self = selfDurations(events);

    // The lists point into `events`, which outlives them within this call.
    std::vector<std::pair<const ComponentProfileEvent*, double>> syncCalls;
    std::vector<std::pair<const ComponentProfileEvent*, double>> uiCosts;
    std::vector<std::pair<const ComponentProfileEvent*, double>> uiSelfCosts;
    std::vector<std::pair<const ComponentProfileEvent*, double>> allSelfCosts;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& event = events[i];
        // Written as a negation so that a NaN duration is skipped along with zero and negative
        // ones. Such records still count in eventCount.
        if (!(event.durationMs > 0)) {
            continue;
        }
        if (hasContextOne(event, "syncCall")) {
            // Synchronous calls are ranked by whole duration, since the caller waits for nested
            // work too; the other lists are built from self time.
            syncCalls.emplace_back(&event, event.durationMs);
        }
        if (event.blocksUIThread()) {
            // Added even when the self time is 0, because the size of this list becomes
            // mainThreadEventCount; the function lists take positive self times only.
            uiCosts.emplace_back(&event, self[i]);
            if (self[i] > 0) {
                uiSelfCosts.emplace_back(&event, self[i]);
            }
        }
        if (self[i] > 0) {
            allSelfCosts.emplace_back(&event, self[i]);
        }
    }

    BenchmarkTraceSummary summary = BenchmarkTraceSummary::empty(path);
    summary.eventCount = static_cast<std::int64_t>(events.size());
    summary.mainThreadEventCount = static_cast<std::int64_t>(uiCosts.size());
    summary.syncCallCount = static_cast<std::int64_t>(syncCalls.size());
    summary.topMainThreadBlockers = aggregateByName(uiCosts, topCount);
    summary.topSyncCalls = aggregateByName(syncCalls, topCount);
    summary.topBlockingFunctions = aggregateByFunction(uiSelfCosts, topCount);
    summary.topFunctionSelfCost = aggregateByFunction(allSelfCosts, topCount);
    return summary;
}

// Errors from loading pass straight through, and a missing file yields a summary with zero counts
// and the given path.
BenchmarkTraceSummary BenchmarkTraceAnalyzer::summarize(const std::string& path,
                                                        std::int64_t topCount) {
    return summarize(loadEvents(path), path, topCount);
}

} // namespace voltaro
