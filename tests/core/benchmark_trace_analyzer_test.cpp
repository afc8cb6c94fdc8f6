/*
 * Tests the trace analysis from JSON lines on disk to ranked summaries. Events are built with
 * span(); selfDurations() reduces each to the time not spent in its direct children, and
 * summarize() groups those times by component and by function into lists cut to a limit. The file
 * tests write encoded events to a temporary path and check how loadEvents() splits lines and which
 * error a bad file raises.
 */
#include "core/benchmark_trace_analyzer.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace voltaro {
namespace {

namespace fs = std::filesystem;

// The default thread and correlation are the same for all spans, so spans nest by time alone
// unless a test passes other values.
ComponentProfileEvent span(std::string component, double start, double duration,
                           std::string thread = "thread-1", std::string correlation = "c",
                           ProfileContext context = {}) {
    ComponentProfileEvent e;
    e.processName = "Voltaro";
    e.pid = 1;
    e.component = std::move(component);
    e.correlationID = std::move(correlation);
    e.startedAtUnixMs = start;
    e.durationMs = duration;
    e.threadLabel = std::move(thread);
    e.context = std::move(context);
    return e;
}

// self[i] is the expected result for events[i], in input order and not in order of start time.
struct NestingCase {
    const char* name;
    std::vector<ComponentProfileEvent> events;
    std::vector<double> self;
};

class SelfDurationTest : public ::testing::TestWithParam<NestingCase> {};

TEST_P(SelfDurationTest, SubtractsDirectChildrenOnly) {
    // In the first case A runs from 0 to 100 and B from 10 to 40, so A keeps 100 - 30 = 70. C runs
    // from 50 to 120, past the end of A, and takes nothing from it. In the grandchild case A loses
    // just the 50 of B, and B the 10 of C.
    EXPECT_EQ(BenchmarkTraceAnalyzer::selfDurations(GetParam().events), GetParam().self);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelfDurationTest,
    ::testing::Values(
        // A encloses B; C overlaps A's end, so it pops A and has no parent.
        NestingCase{"WorkedExample",
                    {span("A", 0, 100), span("B", 10, 30), span("C", 50, 70)},
                    {70, 30, 70}},
        NestingCase{"TraceOrderDoesNotMatter",
                    {span("B", 10, 30), span("C", 50, 70), span("A", 0, 100)},
                    {30, 70, 70}},
        NestingCase{"EqualSpansEarlierIsParent", {span("A", 5, 10), span("B", 5, 10)}, {0, 10}},
        // Y outlasts X, so both are P's children: 16 ms of children in a 10 ms parent.
        NestingCase{"OverlappingChildrenFloorAtZero",
                    {span("P", 0, 10), span("X", 1, 8), span("Y", 2, 8)},
                    {0, 8, 8}},
        NestingCase{"TouchingSpansDoNotNest", {span("A", 0, 10), span("B", 10, 5)}, {10, 5}},
        NestingCase{"GrandchildCountsOnlyForItsParent",
                    {span("A", 0, 100), span("B", 10, 50), span("C", 20, 10)},
                    {50, 40, 10}},
        NestingCase{"OtherThreadOrCorrelationNeverNests",
                    {span("A", 0, 100), span("B", 10, 30, "thread-2"),
                     span("C", 10, 30, "thread-1", "other")},
                    {100, 30, 30}},
        NestingCase{"NegativeDurationGivesZero", {span("A", 0, -5)}, {0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BenchmarkTraceSummaryTest, CountsAndTopLists) {
    const std::vector<ComponentProfileEvent> events{
        span("app.ui.redraw", 0, 40, "main"),
        span("app.ui.inner", 5, 10, "main"),
        // A worker span marked as interface work.
        span("app.ui.redraw", 100, 25, "thread-4", "d", {{"uiThread", "1"}}),
        span("app.sync", 200, 12, "main", "e", {{"syncCall", "1"}, {"uiThread", "1"}}),
        span("app.sync", 300, 0, "main", "f", {{"syncCall", "1"}}), // instant: not a call
        span("app.background", 400, 90, "thread-9", "g"),
    };
    const auto summary = BenchmarkTraceAnalyzer::summarize(events, "trace.jsonl", 10);
    EXPECT_EQ(summary.path, "trace.jsonl");
    EXPECT_EQ(summary.eventCount, 6);
    // Counts by thread label: the worker span marked uiThread is left out here, although it does
    // count among the blockers below.
    EXPECT_EQ(summary.mainThreadEventCount, 4);
    EXPECT_EQ(summary.syncCallCount, 1);

    // Ranked by total self time: 55 for redraw, 12 for sync, 10 for inner. The background span is
    // the longest but ran on an unmarked worker, so it is missing.
    ASSERT_EQ(summary.topMainThreadBlockers.size(), 3u);
    // redraw: self 30 (main) and 25 (worker) -> max 30, total 55.
    EXPECT_EQ(summary.topMainThreadBlockers[0],
              (BenchmarkTraceAggregate{"app.ui.redraw", 2, 55, 27.5, 30}));
    EXPECT_EQ(summary.topMainThreadBlockers[1].component, "app.sync");
    EXPECT_EQ(summary.topMainThreadBlockers[2].component, "app.ui.inner");

    ASSERT_EQ(summary.topSyncCalls.size(), 1u);
    EXPECT_EQ(summary.topSyncCalls[0], (BenchmarkTraceAggregate{"app.sync", 1, 12, 12, 12}));

    // Without source functions the records aggregate under their span names.
    ASSERT_EQ(summary.topFunctionSelfCost.size(), 4u);
    EXPECT_EQ(summary.topFunctionSelfCost[0].function, "app.background");
    EXPECT_EQ(summary.topFunctionSelfCost[0].mainThreadSelfDurationMs, 0);
    // Durations 40 and 25 sum to 65. Self time is 30 + 25 = 55 because inner takes 10 from the
    // first span, which averages 27.5 over two records; 40 is the longest single duration. The
    // final 55 is self time on the interface thread, with the marked worker span included.
    EXPECT_EQ(summary.topFunctionSelfCost[1],
              (BenchmarkFunctionTraceAggregate{"app.ui.redraw", 2, 65, 55, 27.5, 40, 55}));
    // One fewer than the self-cost list: app.background has no main-thread self time.
    ASSERT_EQ(summary.topBlockingFunctions.size(), 3u);
    EXPECT_EQ(summary.topBlockingFunctions[0].function, "app.ui.redraw");

    // A limit of 0 is raised to 1, so each of these lists still gives its top entry.
    const auto one = BenchmarkTraceAnalyzer::summarize(events, "t", 0);
    EXPECT_EQ(one.topMainThreadBlockers.size(), 1u);
    EXPECT_EQ(one.topFunctionSelfCost.size(), 1u);
    EXPECT_EQ(one.topFunctionSelfCost[0].function, "app.background");
}

TEST(BenchmarkTraceSummaryTest, FunctionLabelsGroupRecords) {
    auto a = span("app.a", 0, 5);
    a.sourceFunction = "load()";
    auto b = span("app.b", 10, 7);
    b.sourceFunction = "load()";
    b.sourceFileID = "ui/icons.cpp";
    auto c = span("app.c", 20, 3);
    c.sourceFunction = "load()";
    const auto summary = BenchmarkTraceAnalyzer::summarize({a, b, c}, "t", 5);
    // Records a and c have no file and share one label with 5 + 3 = 8 ms. Record b carries a file,
    // whose base name goes into the label, and so stands apart with 7 ms.
    ASSERT_EQ(summary.topFunctionSelfCost.size(), 2u);
    EXPECT_EQ(summary.topFunctionSelfCost[0].function, "load()");
    EXPECT_EQ(summary.topFunctionSelfCost[0].count, 2);
    EXPECT_EQ(summary.topFunctionSelfCost[1].function, "load() [icons.cpp]");
}

TEST(BenchmarkTraceSummaryTest, EmptyTrace) {
    EXPECT_EQ(BenchmarkTraceAnalyzer::summarize({}, "p", 5), BenchmarkTraceSummary::empty("p"));
}

class TraceFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "voltaro-analyzer-XXXXXX").string();
        // mkdtemp replaces the X characters in place, which is why it gets the string's own
        // writable buffer. The trace file is not created here, so a test that has not called
        // write() sees a missing file.
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        path_ = (dir_ / "trace.jsonl").string();
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Replaces the previous content. The temporary stream is closed at the end of the statement,
    // so the data is in the file before the analyzer opens it. Binary mode keeps the line breaks
    // exactly as given.
    void write(const std::string& content) { std::ofstream(path_, std::ios::binary) << content; }
    fs::path dir_;
    std::string path_;
};

TEST_F(TraceFileTest, MissingOrBlankFileIsAnEmptyTrace) {
    EXPECT_EQ(BenchmarkTraceAnalyzer::summarize(path_, 3), BenchmarkTraceSummary::empty(path_));
    // The last three bytes are U+2028, the Unicode line separator; lines left empty between breaks
    // are skipped, not parsed.
    write("\n\r\n\n\xE2\x80\xA8");
    EXPECT_TRUE(BenchmarkTraceAnalyzer::loadEvents(path_).empty());
}

TEST_F(TraceFileTest, LoadsRecordsSeparatedByAnyLineBreak) {
    const std::string a = encodeTraceLine(span("app.a", 0, 5));
    const std::string b = encodeTraceLine(span("app.b", 1, 2));
    const std::string c = encodeTraceLine(span("app.c", 2, 1));
    const std::string d = encodeTraceLine(span("app.d", 3, 1));
    // Uses four different breaks: CR LF, U+2029, U+0085 and LF. CR LF must not leave a stray
    // character that would spoil a record.
    write(a + "\r\n" + b + "\xE2\x80\xA9" + c + "\xC2\x85" + d + "\n");
    const auto events = BenchmarkTraceAnalyzer::loadEvents(path_);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].component, "app.a");
    EXPECT_EQ(events[3].component, "app.d");
    EXPECT_EQ(BenchmarkTraceAnalyzer::summarize(path_, 3).eventCount, 4);
}

TEST_F(TraceFileTest, OneBadLineFailsTheWholeLoad) {
    const std::string good = encodeTraceLine(span("app.a", 0, 5));
    // The third variant swaps the quoted value "app" for "App"; 5 is its length with quotes. The
    // component "app.a" does not match the search because its closing quote comes later. It shows
    // that the value is compared with case.
    for (const std::string& bad : {std::string("{not json"), std::string(R"({"schemaVersion":2})"),
                                   good.substr(0, good.find("\"app\"")) + "\"App\"" +
                                       good.substr(good.find("\"app\"") + 5)}) {
        // Good lines on both sides show that the load gives up entirely instead of returning the
        // records it could read.
        write(good + "\n" + bad + "\n" + good + "\n");
        EXPECT_THROW(BenchmarkTraceAnalyzer::loadEvents(path_), JsonDecodingError) << bad;
    }
    // FF FE is not valid UTF-8, so this fails as a read error before any JSON is parsed.
    write(good + "\n\xff\xfe\n");
    EXPECT_THROW(BenchmarkTraceAnalyzer::loadEvents(path_), BenchmarkTraceReadError);
    fs::remove(path_);
    // A path that exists but cannot be read as a file is an error, unlike a missing file, which
    // counts as an empty trace.
    fs::create_directory(path_);
    EXPECT_THROW(BenchmarkTraceAnalyzer::summarize(path_, 1), BenchmarkTraceReadError);
}

} // namespace
} // namespace voltaro
