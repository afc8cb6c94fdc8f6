/*
 * Checks what ComponentProfiler writes to its trace of JSON lines, and when, inside a controlled
 * process. FakeProcess supplies the pid, thread identity, clocks, feature switch and file opener
 * as callbacks, and the fixture builds profilers over them with a trace in a fresh temporary
 * folder. Records are buffered and reach the file through the threshold, the timer or a flush,
 * after which tests parse the lines back into events. Because a writer thread is involved, a test
 * that expects records must flush or wait before it reads. Trace paths, event encoding and
 * decoding, derived values and context merging are tested without a running profiler.
 */
#include "runtime/component_profiler.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace voltaro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Services with a fixed pid and clocks the test moves; the "main thread" is the test's thread.
struct FakeProcess {
    // Taken when the fixture is constructed, which GoogleTest does on the thread that later runs
    // the test body.
    std::thread::id mainThread = std::this_thread::get_id();
    // The switch, clocks and failure flag are atomic because a test changes them while callbacks
    // may be reading them on other threads.
    std::atomic<bool> enabled{true};
    std::atomic<double> wallMs{1'700'000'000'000.0};
    std::atomic<std::uint64_t> uptimeNs{5'000'000'000};
    std::atomic<bool> openFails{false};

    // The callbacks capture this and read the fields at call time, so a test can change the
    // process after building a profiler. In return, the FakeProcess must outlive every profiler
    // that uses its services. The fixture keeps it as a member, while the profilers are locals of
    // the test bodies and go first.
    ComponentProfilerServices services() {
        ComponentProfilerServices s;
        s.processID = [] { return 4242; };
        s.isMainThread = [this] { return std::this_thread::get_id() == mainThread; };
        s.threadLabel = [this] {
            return std::this_thread::get_id() == mainThread ? std::string("main")
                                                            : std::string("thread-77");
        };
        // Worker threads run a labelled queue; the main thread runs none.
        s.queueLabel = [this] {
            return std::this_thread::get_id() == mainThread ? std::string()
                                                            : std::string("VTR.sampling");
        };
        s.isFeatureEnabled = [this] { return enabled.load(); };
        s.unixTimeMs = [this] { return wallMs.load(); };
        s.uptimeNanoseconds = [this] { return uptimeNs.load(); };
        s.openTraceFile = [this](const std::string& path) -> std::optional<UniqueFd> {
            if (openFails) {
                return std::nullopt;
            }
            // O_TRUNC makes the act of opening visible: a stale trace that is still intact shows
            // that the opener was never called.
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) {
                return std::nullopt;
            }
            return UniqueFd(fd);
        };
        return s;
    }
};

class ComponentProfilerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "voltaro-profiler-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        trace_ = (dir_ / "trace.jsonl").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // With enabled left at nullopt the profiler follows process_.enabled; true or false overrides
    // it. The 3600 second interval keeps the timer out of a test's way, so writes come from the
    // threshold or a flush unless a test passes a shorter interval.
    std::unique_ptr<ComponentProfiler> make(std::optional<bool> enabled = std::nullopt,
                                            std::int64_t threshold = 24, double interval = 3600) {
        return std::make_unique<ComponentProfiler>(BenchmarkProcessKind::app, "Voltaro", trace_,
                                                   interval, threshold, enabled,
                                                   process_.services());
    }

    // Reads the file afresh on each call. A file that does not exist gives an empty list, because
    // the stream fails to open and getline stops at once.
    std::vector<std::string> lines() const {
        std::ifstream in(trace_);
        std::vector<std::string> result;
        for (std::string line; std::getline(in, line);) {
            result.push_back(line);
        }
        return result;
    }
    std::vector<ComponentProfileEvent> events() const {
        std::vector<ComponentProfileEvent> result;
        for (const auto& line : lines()) {
            // parse throws on a line that is not complete JSON, so the trace must be settled,
            // normally by a flush, before this is called.
            result.push_back(fromJson<ComponentProfileEvent>(json::parse(line)));
        }
        return result;
    }
    // Waits for the writer thread to put `count` lines in the trace; the bound only stops a
    // broken build from hanging, so it is generous for a loaded machine.
    bool waitForLines(std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            // Only counts lines, and getline also returns a last line that has no newline yet, so
            // reaching the count does not prove that the last record is whole.
            if (lines().size() >= count) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    fs::path dir_;
    std::string trace_;
    FakeProcess process_;
};

// With profiling off nothing on disk is touched: an earlier trace stays as it is, and none is
// created (a fixed name in a shared place used to be truncated by every start).
TEST_F(ComponentProfilerTest, OffRecordsNothingLeavesTheTraceAloneAndRunsTheBody) {
    {
        // The inner scope destroys the profiler before the check, so this also shows that
        // destruction creates no file.
        auto profiler = make(false);
        profiler->recordInstant("app.x", std::nullopt, "c");
        profiler->flush();
    }
    EXPECT_FALSE(fs::exists(trace_));

    std::ofstream(trace_) << "stale line from the last run\n";
    auto profiler = make(false);
    EXPECT_FALSE(profiler->isEnabled());

    // With profiling off beginSpan returns an empty value and endSpan accepts it, so callers can
    // pair the two without checking the switch themselves.
    auto span = profiler->beginSpan("app.x", std::nullopt, "c");
    EXPECT_FALSE(span);
    profiler->endSpan(span);
    EXPECT_EQ(profiler->measure("app.x", std::nullopt, "c", {}, [] { return 7; }), 7);
    profiler->recordInstant("app.x", std::nullopt, "c");
    profiler->flush();
    EXPECT_EQ(lines(), std::vector<std::string>{"stale line from the last run"});
    EXPECT_EQ(profiler->traceFilePath(), trace_);
    EXPECT_EQ(profiler->writerQueueLabel(), "VTR.component-profiler.app");
}

// The writer thread labels itself when it starts: with profiling off it must never start (a
// thread waking every second for nothing costs the idle program), and it starts once switched on.
TEST_F(ComponentProfilerTest, WriterThreadStartsOnlyWithTheFirstRecord) {
    std::atomic<int> writerStarts{0};
    auto services = process_.services();
    // Counts writer starts through the label call. The counter is captured by reference and
    // declared ahead of the profiler, so it is still alive when the profiler shuts down.
    services.setCurrentQueueLabel = [&](const std::string&) { ++writerStarts; };
    process_.enabled = false;
    {
        ComponentProfiler profiler(BenchmarkProcessKind::app, "Voltaro", trace_, 0.001, 24,
                                   std::nullopt, services);
        profiler.measure("app.x", std::nullopt, "c", {}, [] { return 1; });
        profiler.recordInstant("app.x", std::nullopt, "c");
        profiler.flush();
        EXPECT_EQ(writerStarts.load(), 0);

        process_.enabled = true;
        // Two records give one start: the thread is created once and then reused.
        profiler.recordInstant("app.x", std::nullopt, "c");
        profiler.recordInstant("app.x", std::nullopt, "c");
        profiler.flush();
        EXPECT_EQ(writerStarts.load(), 1);
        EXPECT_EQ(lines().size(), 2u);
    }
    // Checked again after the destructor, since shutting down must not start another writer.
    EXPECT_EQ(writerStarts.load(), 1);
}

TEST_F(ComponentProfilerTest, OnTheFirstRecordEmptiesTheEarlierTrace) {
    std::ofstream(trace_) << "stale line from the last run\n";
    auto profiler = make(true, 1);
    profiler->recordInstant("app.x", std::nullopt, "c");
    profiler->flush();
    ASSERT_TRUE(waitForLines(1));
    // The stale line had to go for two reasons: it would raise the count to two, and it is not
    // JSON, so events would throw on it.
    EXPECT_EQ(events().size(), 1u);
}

TEST(ComponentProfilerPathTest, TraceGoesToTheUsersRuntimeFolder) {
    struct Case {
        std::map<std::string, std::string> env;
        BenchmarkProcessKind kind;
        std::string expected;
    };
    // The trailing slash in the second case is not doubled. The user id 1000 is added to the file
    // name only under /tmp, which users share; the runtime folder already belongs to one user.
    const std::vector<Case> cases = {
        {{{"XDG_RUNTIME_DIR", "/run/user/1000"}},
         BenchmarkProcessKind::app,
         "/run/user/1000/vtr-component-profile-app.jsonl"},
        {{{"XDG_RUNTIME_DIR", "/run/user/1000/"}},
         BenchmarkProcessKind::daemon,
         "/run/user/1000/vtr-component-profile-daemon.jsonl"},
        // No runtime folder, or a relative one: a per-user name.
        {{}, BenchmarkProcessKind::daemon, "/tmp/vtr-component-profile-daemon-1000.jsonl"},
        {{{"XDG_RUNTIME_DIR", "run"}},
         BenchmarkProcessKind::app,
         "/tmp/vtr-component-profile-app-1000.jsonl"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ComponentProfiler::defaultTracePath(c.kind, MapEnvironment(c.env), 1000),
                  c.expected);
    }
}

// One counter serves all prefixes of a profiler, so "cycle" gets 3 after two "startup" ids. A
// second profiler starts again at 1, so ids are unique within a profiler and not across two in the
// same process.
TEST_F(ComponentProfilerTest, CorrelationIdsCountAcrossPrefixesEvenWhenOff) {
    auto profiler = make(false);
    EXPECT_EQ(profiler->makeCorrelationID("startup"), "startup-4242-1");
    EXPECT_EQ(profiler->makeCorrelationID("startup"), "startup-4242-2");
    EXPECT_EQ(profiler->makeCorrelationID("cycle"), "cycle-4242-3");
    auto other = make(false);
    EXPECT_EQ(other->makeCorrelationID("cycle"), "cycle-4242-1");
}

// The context given at the end is laid over the one from the start: k changes from "1" to "2",
// keep survives, and the uiThread mark set at the start stays.
TEST_F(ComponentProfilerTest, SpanBecomesOneRecordWithMergedContext) {
    auto profiler = make();
    auto span = profiler->beginSpan("app.sampling.runCycle", std::string("app.parent"), "c-1",
                                    {{"k", "1"}, {"keep", "yes"}});
    ASSERT_TRUE(span);
    EXPECT_EQ(span->context.at("uiThread"), "1"); // begun on the main thread
    // The duration comes from the uptime clock: 2,500,000 ns is 2.5 ms. The start time comes from
    // the wall clock, so adjusting that clock during a span does not distort its length.
    process_.uptimeNs += 2'500'000;
    profiler->endSpan(span, {{"k", "2"}});
    profiler->flush();

    const auto recorded = events();
    ASSERT_EQ(recorded.size(), 1u);
    const auto& e = recorded[0];
    EXPECT_EQ(e.schemaVersion, 2);
    EXPECT_EQ(e.processKind, BenchmarkProcessKind::app);
    EXPECT_EQ(e.processName, "Voltaro");
    EXPECT_EQ(e.pid, 4242);
    EXPECT_EQ(e.component, "app.sampling.runCycle");
    EXPECT_EQ(e.parentComponent, "app.parent");
    EXPECT_EQ(e.correlationID, "c-1");
    EXPECT_DOUBLE_EQ(e.startedAtUnixMs, 1'700'000'000'000.0);
    EXPECT_DOUBLE_EQ(e.durationMs, 2.5);
    EXPECT_EQ(e.threadLabel, "main");
    // The main thread's queue label is an empty string, which is recorded as an absent field and
    // not as empty text.
    EXPECT_FALSE(e.queueLabel);
    EXPECT_EQ(e.context, (ProfileContext{{"k", "2"}, {"keep", "yes"}, {"uiThread", "1"}}));
    ASSERT_TRUE(e.sourceFileID);
    // The source location is that of the caller of beginSpan, with the path cut to the last folder
    // and file name. TestBody is the method GoogleTest generates around a test; it is searched for
    // as a part because compilers spell the full signature differently.
    EXPECT_EQ(*e.sourceFileID, "runtime/component_profiler_test.cpp");
    ASSERT_TRUE(e.sourceFunction);
    EXPECT_NE(e.sourceFunction->find("TestBody"), std::string::npos);
    EXPECT_GT(e.sourceLine.value_or(0), 0);
}

// The uiThread mark is decided where the span begins, while the thread and queue labels are taken
// where it ends. A span can therefore carry a worker's labels and still count as blocking the
// interface.
TEST_F(ComponentProfilerTest, SpanBegunOnMainAndEndedOnWorkerBlocksTheInterface) {
    auto profiler = make();
    auto span = profiler->beginSpan("app.x", std::nullopt, "c");
    // The join comes before the second worker is created, so this span is always the first record.
    std::thread([&] { profiler->endSpan(span); }).join();
    auto worker = std::thread([&] {
        auto own = profiler->beginSpan("app.worker", std::nullopt, "c");
        profiler->endSpan(own);
    });
    worker.join();
    profiler->flush();
    const auto recorded = events();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].threadLabel, "thread-77");
    EXPECT_EQ(recorded[0].queueLabel, "VTR.sampling"); // the queue where the span ended
    EXPECT_EQ(recorded[0].context.at("uiThread"), "1");
    EXPECT_TRUE(recorded[0].blocksUIThread());
    // A span begun on a worker has no uiThread key at all, not one set to "0".
    EXPECT_EQ(recorded[1].context.count("uiThread"), 0u);
    EXPECT_FALSE(recorded[1].blocksUIThread());
}

// A body that throws still leaves a record, and its exception reaches the caller with its type
// unchanged. If the span were ended only on normal return, failed calls would vanish from the
// trace.
TEST_F(ComponentProfilerTest, MeasuredFailureIsRecordedAndPassedOn) {
    auto profiler = make();
    EXPECT_THROW(profiler->measure("app.fails", std::nullopt, "c", {},
                                   []() -> int { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    // The caller passes "0" for both marks, yet the record must show "1": what measureSyncCall
    // knows about the call wins over the supplied context.
    EXPECT_THROW(profiler->measureSyncCall("app.sync", std::nullopt, "c",
                                           {{"syncCall", "0"}, {"uiThread", "0"}},
                                           [] { throw std::logic_error("bad"); }),
                 std::logic_error);
    int ran = 0;
    profiler->measureSyncCall("app.sync", std::nullopt, "c", {}, [&] { ++ran; });
    profiler->flush();
    const auto recorded = events();
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0].component, "app.fails");
    // Record 1 is the call that threw and record 2 the one that returned, so both ways out carry
    // the same marks.
    for (int i : {1, 2}) {
        EXPECT_EQ(recorded[i].context.at("syncCall"), "1");
        EXPECT_EQ(recorded[i].context.at("uiThread"), "1");
    }
    EXPECT_EQ(ran, 1);
}

TEST_F(ComponentProfilerTest, SpanEndedAfterSwitchOffIsDropped) {
    auto profiler = make();
    auto span = profiler->beginSpan("app.x", std::nullopt, "c");
    ASSERT_TRUE(span);
    process_.enabled = false;
    // The switch is asked again when a span ends. The span is dropped there and then, not held
    // back: switching on again brings only the later instant into the trace.
    profiler->endSpan(span);
    process_.enabled = true;
    profiler->recordInstant("app.instant", std::nullopt, "c");
    profiler->flush();
    const auto recorded = events();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].component, "app.instant");
    EXPECT_EQ(recorded[0].durationMs, 0.0);
}

// 23 records stay in memory because they are one short of the threshold; the 24th sends the whole
// batch without a flush.
TEST_F(ComponentProfilerTest, ThresholdWritesABatch) {
    auto profiler = make(true, 24);
    for (int i = 0; i < 23; ++i) {
        profiler->recordInstant("app.x", std::nullopt, "c");
    }
    // Gives a write that came too early time to show up; without the pause the empty check could
    // pass merely by being quicker than the writer.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(lines().empty());
    profiler->recordInstant("app.x", std::nullopt, "c");
    EXPECT_TRUE(waitForLines(24));
    EXPECT_EQ(lines().size(), 24u);
}

// A threshold of 0 acts like 1. The timer cannot be what writes here, as its 3600 seconds far
// exceed the 60 second wait.
TEST_F(ComponentProfilerTest, ThresholdBelowOneWritesEveryRecord) {
    auto profiler = make(true, 0);
    profiler->recordInstant("app.x", std::nullopt, "c");
    EXPECT_TRUE(waitForLines(1));
}

TEST_F(ComponentProfilerTest, TimerFlushesWhatIsBuffered) {
    // An interval of 0.02 seconds with one record, far below the threshold of 24 and with no
    // flush, leaves the timer as the trigger.
    auto profiler = make(true, 24, 0.02);
    profiler->recordInstant("app.x", std::nullopt, "c");
    EXPECT_TRUE(waitForLines(1));
}

TEST_F(ComponentProfilerTest, UnencodableRecordIsLeftOutOfItsBatch) {
    auto profiler = make();
    profiler->recordInstant("app.before", std::nullopt, "c");
    // JSON has no NaN, and nlohmann's dump would write it as null, which is not a valid start
    // time. The record has to be rejected before it reaches the file.
    process_.wallMs = std::nan("");
    profiler->recordInstant("app.nan", std::nullopt, "c");
    // Puts the clock right again, so that the next record can fail on its text alone. The bytes ff
    // and fe never occur in UTF-8, and dump throws on them by default; that must cost one record
    // and not the batch around it.
    process_.wallMs = 1.0;
    profiler->recordInstant("app.bad-utf8", std::nullopt, "\xff\xfe");
    profiler->recordInstant("app.after", std::nullopt, "c");
    profiler->flush();
    const auto recorded = events();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].component, "app.before");
    EXPECT_EQ(recorded[1].component, "app.after");
}

// When the file cannot be opened, flush must still return instead of waiting for a write that can
// never happen.
TEST_F(ComponentProfilerTest, WithoutAFileRecordsAreDiscarded) {
    process_.openFails = true;
    auto profiler = make();
    profiler->recordInstant("app.x", std::nullopt, "c");
    profiler->flush();
    EXPECT_FALSE(fs::exists(trace_));
}

// The span stays open after measureAsync returns and ends when the completion is called, here on
// another thread and after 1,000,000 ns, which gives 1.0 ms.
TEST_F(ComponentProfilerTest, AsyncSpanEndsOnceWhenCompleted) {
    auto profiler = make();
    ComponentProfiler::AsyncCompletion saved;
    profiler->measureAsync("app.async", std::nullopt, "c", {},
                           [&](ComponentProfiler::AsyncCompletion done) { saved = done; });
    process_.uptimeNs += 1'000'000;
    std::thread([&] {
        saved();
        // A second call must do nothing; otherwise one operation would appear as two records.
        saved();
    }).join();
    profiler->flush();
    ASSERT_EQ(events().size(), 1u);
    EXPECT_DOUBLE_EQ(events()[0].durationMs, 1.0);

    ManualExecutor main;
    profiler->measureAsync(main, "app.async.main", std::nullopt, "c", {},
                           [&](ComponentProfiler::AsyncCompletion done) { saved = done; });
    // Runs the queued body so that it can store its completion, replacing the one saved above. The
    // second runPending lets whatever that completion queued finish before the flush.
    main.runPending();
    saved();
    main.runPending();
    profiler->flush();
    const auto recorded = events();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[1].threadLabel, "main");
}

TEST(ComponentProfileEventTest, JsonLeavesOutAbsentFieldsInFieldOrder) {
    ComponentProfileEvent e;
    e.processKind = BenchmarkProcessKind::daemon;
    e.processName = "VoltaroDaemon";
    e.pid = 7;
    e.component = "daemon.sample.run";
    e.correlationID = "x-7-1";
    e.startedAtUnixMs = 12.5;
    e.durationMs = 0;
    e.threadLabel = "thread-9";
    // Absent optional fields are left out rather than written as null. Searching for "source"
    // covers the file, function and line keys at once.
    const std::string line = encodeTraceLine(e);
    EXPECT_EQ(line.find("parentComponent"), std::string::npos);
    EXPECT_EQ(line.find("queueLabel"), std::string::npos);
    EXPECT_EQ(line.find("source"), std::string::npos);
    EXPECT_EQ(line.find("null"), std::string::npos);
    // An empty context is still written as {}, because decoding treats the key as required.
    EXPECT_NE(line.find("\"context\":{}"), std::string::npos);
    // The line must open with the schema version and then the kind. A plain nlohmann::json object
    // sorts its keys, which would put context first, so the encoder has to keep the field order
    // itself.
    EXPECT_EQ(line.rfind("{\"schemaVersion\":2,\"processKind\":\"daemon\",", 0), 0u) << line;
    EXPECT_EQ(fromJson<ComponentProfileEvent>(json::parse(line)), e);

    e.parentComponent = "p";
    e.queueLabel = "q";
    e.sourceFileID = "core/a.cpp";
    e.sourceFunction = "f()";
    e.sourceLine = 10;
    e.context = {{"a", "1"}};
    EXPECT_EQ(fromJson<ComponentProfileEvent>(json::parse(encodeTraceLine(e))), e);
}

TEST(ComponentProfileEventTest, DecodingRejectsMissingFieldsAndUnknownKinds) {
    const json good = json::parse(
        R"({"schemaVersion":9,"processKind":"app","processName":"V","pid":1,"component":"c",)"
        R"("correlationID":"i","startedAtUnixMs":1,"durationMs":2,"threadLabel":"main",)"
        R"("context":{}})");
    // A version other than 2 is kept as read, not refused, so checking it is left to whoever uses
    // the event.
    EXPECT_EQ(fromJson<ComponentProfileEvent>(good).schemaVersion, 9);
    for (const char* key :
         {"schemaVersion", "processKind", "processName", "pid", "component", "correlationID",
          "startedAtUnixMs", "durationMs", "threadLabel", "context"}) {
        // Starts from a fresh copy each time, so exactly one field is missing and the failure can
        // be blamed on that key.
        json missing = good;
        missing.erase(key);
        EXPECT_THROW(fromJson<ComponentProfileEvent>(missing), JsonDecodingError) << key;
    }
    for (const json& value : {json("App"), json("helper"), json(1)}) {
        json bad = good;
        bad["processKind"] = value;
        EXPECT_THROW(fromJson<ComponentProfileEvent>(bad), JsonDecodingError);
    }
    json hugePid = good;
    // 2^40 does not fit a 32-bit pid. Its low 32 bits are all zero, so a silent narrowing would
    // turn it into pid 0 instead of an error.
    hugePid["pid"] = 1LL << 40;
    EXPECT_THROW(fromJson<ComponentProfileEvent>(hugePid), JsonDecodingError);
    json badContext = good;
    // Context values must be strings; the number 1 is refused and not converted to "1".
    badContext["context"] = {{"a", 1}};
    EXPECT_THROW(fromJson<ComponentProfileEvent>(badContext), JsonDecodingError);
}

TEST(ComponentProfileEventTest, DerivedValues) {
    ComponentProfileEvent e;
    e.component = "app.x";
    e.threadLabel = "thread-3";
    EXPECT_FALSE(e.blocksUIThread());
    e.context["uiThread"] = "true";
    // Only the exact text "1" sets the mark here; "true" does not, unlike in the benchmark switch.
    EXPECT_FALSE(e.blocksUIThread());
    e.context["uiThread"] = "1";
    EXPECT_TRUE(e.blocksUIThread());

    // The label uses the best detail at hand: the component when no function is known, then the
    // function, then the function with the file's last path part in brackets.
    EXPECT_EQ(e.functionCostLabel(), "app.x");
    e.sourceFunction = "run()";
    EXPECT_EQ(e.functionCostLabel(), "run()");
    e.sourceFileID = "sampling/sampler.cpp";
    EXPECT_EQ(e.functionCostLabel(), "run() [sampler.cpp]");
    // Trailing slashes are skipped before the last part is taken, giving "file.cpp". A path of
    // nothing but slashes has no such part and is shown whole.
    e.sourceFileID = "mod/file.cpp//";
    EXPECT_EQ(e.functionCostLabel(), "run() [file.cpp]");
    e.sourceFileID = "//";
    EXPECT_EQ(e.functionCostLabel(), "run() [//]");
}

// The layers apply in order: base, then additions, then the flag. With a false flag the base's
// uiThread "0" stays; with a true one it becomes "1". A false flag never adds the key, so empty
// input gives an empty context.
TEST(ComponentProfilerContextTest, AdditionsWinAndTheFlagForcesUIThread) {
    const ProfileContext base{{"a", "1"}, {"uiThread", "0"}};
    EXPECT_EQ(ComponentProfiler::normalizedContext(base, {{"a", "2"}}, false),
              (ProfileContext{{"a", "2"}, {"uiThread", "0"}}));
    EXPECT_EQ(ComponentProfiler::normalizedContext(base, {}, true),
              (ProfileContext{{"a", "1"}, {"uiThread", "1"}}));
    EXPECT_EQ(ComponentProfiler::normalizedContext({}, {}, false), ProfileContext{});
}

} // namespace
} // namespace voltaro
