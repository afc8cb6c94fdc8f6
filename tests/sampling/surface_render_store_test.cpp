/*
 * Checks that updating a render store reaches its listeners only when the new state differs from
 * the held one, and that a trace span also needs a profiler, a component name and a correlation
 * id. The store tests attach counting listeners through one shared helper and read spans back from
 * a trace file in a temporary directory. The remaining tests pin down the equality rules of the
 * state types, on which that change check rests, and the contents of their empty values.
 */
#include "sampling/render_states.h"
#include "sampling/surface_render_store.h"

#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace voltaro {
namespace {

namespace fs = std::filesystem;

// A profiler that records into a private trace file.
class TraceFixture {
public:
    TraceFixture() {
        std::string templ = (fs::temp_directory_path() / "voltaro-render-XXXXXX").string();
        // mkdtemp fills in the X characters within the buffer itself, so templ holds the real
        // directory name afterwards.
        if (::mkdtemp(templ.data()) != nullptr) {
            dir_ = templ;
        }
        ComponentProfilerServices s;
        // Whichever thread builds the fixture counts as the main one.
        const auto main = std::this_thread::get_id();
        s.processID = [] { return 4242; };
        s.isMainThread = [main] { return std::this_thread::get_id() == main; };
        s.threadLabel = [] { return std::string("main"); };
        s.queueLabel = [] { return std::string(); };
        s.setCurrentQueueLabel = [](const std::string&) {};
        s.isFeatureEnabled = [] { return true; };
        // Both clocks stand still, so nothing recorded depends on when the test runs.
        s.unixTimeMs = [] { return 1'700'000'000'000.0; };
        s.uptimeNanoseconds = [] { return std::uint64_t{1}; };
        s.openTraceFile = [](const std::string& path) -> std::optional<UniqueFd> {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) {
                return std::nullopt;
            }
            return UniqueFd(fd);
        };
        // Built in the body because trace() needs dir_, which is declared after profiler and gets
        // its value above.
        profiler = std::make_unique<ComponentProfiler>(BenchmarkProcessKind::app, "Voltaro",
                                                       trace(), 3600, 1000, true, s);
    }
    ~TraceFixture() {
        // The profiler goes first, so it is finished with the trace file before the directory is
        // deleted. The error_code overload keeps a failed removal from throwing out of the
        // destructor.
        profiler.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string trace() const { return (dir_ / "trace.jsonl").string(); }
    // Flushes first so that recorded spans are in the file, then rereads it from the start. The
    // result therefore holds every line so far, not just those added since the previous call.
    std::vector<std::string> spans() {
        profiler->flush();
        std::vector<std::string> lines;
        std::ifstream in(trace());
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    std::unique_ptr<ComponentProfiler> profiler;

private:
    fs::path dir_;
};

struct Counter {
    int willChange = 0;
    std::vector<double> values;
};

// Both listeners keep a reference to counter, so it must outlive the returned connections. The
// tests declare the counter first, which makes it the last of the two to be destroyed.
template <typename State>
std::pair<ScopedConnection, ScopedConnection>
observe(SurfaceRenderStore<State>& store, Counter& counter, double (*valueOf)(const State&)) {
    return {store.objectWillChange().connect([&counter] { ++counter.willChange; }),
            store.stateValues().connect(
                [&counter, valueOf](const State& s) { counter.values.push_back(valueOf(s)); })};
}

double totalOf(const StatusBarRenderState& s) {
    return s.totalDischargeW;
}

TEST(SurfaceRenderStoreTest, UpdateAnnouncesOnlyChanges) {
    TraceFixture trace;
    SurfaceRenderStore<StatusBarRenderState> store({}, trace.profiler.get(),
                                                   "app.ui.statusBar.applyState");
    Counter counter;
    auto connections = observe(store, counter, &totalOf);

    // Equal value: nothing announced, no span, even with a correlation id.
    store.update(StatusBarRenderState{}, "c-1", {{"surface", "statusBar"}});
    // The store began with a default state, so the default state passed above was no change.
    EXPECT_EQ(counter.willChange, 0);
    EXPECT_TRUE(trace.spans().empty());

    StatusBarRenderState changed;
    changed.totalDischargeW = 7.5;
    store.update(changed, "c-2", {{"surface", "statusBar"}});
    EXPECT_EQ(counter.willChange, 1);
    EXPECT_EQ(counter.values, std::vector<double>{7.5});
    EXPECT_EQ(store.state(), changed);
    // The whole file is read again, so a single line also confirms that the first update wrote
    // nothing.
    const auto spans = trace.spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_NE(spans[0].find("app.ui.statusBar.applyState"), std::string::npos);
    EXPECT_NE(spans[0].find("\"syncCall\":\"1\""), std::string::npos);

    // A direct write always announces.
    store.setState(changed);
    // The store already held this value; the count going from 1 to 2 shows that setState does not
    // compare.
    EXPECT_EQ(counter.willChange, 2);
    EXPECT_EQ(counter.values.size(), 2u);
}

// Each store lacks exactly one of the three things a span needs: the component name, the profiler,
// or the correlation id.
TEST(SurfaceRenderStoreTest, NoSpanWithoutCorrelationProfilerOrComponent) {
    TraceFixture trace;
    SurfaceRenderStore<StatusBarRenderState> noComponent({}, trace.profiler.get());
    SurfaceRenderStore<StatusBarRenderState> noProfiler({}, nullptr, "app.ui.statusBar.applyState");
    SurfaceRenderStore<StatusBarRenderState> withAll({}, trace.profiler.get(),
                                                     "app.ui.statusBar.applyState");
    StatusBarRenderState changed;
    changed.totalDischargeW = 1.0;
    Counter a, b, c;
    auto ca = observe(noComponent, a, &totalOf);
    auto cb = observe(noProfiler, b, &totalOf);
    auto cc = observe(withAll, c, &totalOf);
    noComponent.update(changed, "id");
    noProfiler.update(changed, "id");
    withAll.update(changed);
    // One value per store: the changes were announced, so the empty trace is not due to skipped
    // updates.
    EXPECT_EQ(a.values.size() + b.values.size() + c.values.size(), 3u);
    EXPECT_TRUE(trace.spans().empty());
}

// NaN is unequal to itself, so a state containing it differs even from its own copy and the
// repeated update is announced again, giving 2.
TEST(SurfaceRenderStoreTest, NaNNeverComparesEqual) {
    SurfaceRenderStore<StatusBarRenderState> store({});
    Counter counter;
    auto connections = observe(store, counter, &totalOf);
    StatusBarRenderState nan;
    nan.totalDischargeW = std::nan("");
    store.update(nan);
    store.update(nan);
    EXPECT_EQ(counter.willChange, 2);
}

TEST(RenderStatesTest, EqualityRules) {
    // Dismissed rows compare as a set.
    auto a = DetailsLiveRenderState::makeEmpty(Date(10.0));
    auto b = a;
    a.dismissedTerminatedProcessRowIDs = {"1-a", "2-b"};
    b.dismissedTerminatedProcessRowIDs = {"2-b", "1-a"};
    EXPECT_EQ(a, b);

    // Top rows compare in order.
    PopoverTopProcessState first{ProcessDrain{}, {}, 1.0, false, {}};
    first.process.pid = 1;
    PopoverTopProcessState second = first;
    second.process.pid = 2;
    auto p = PopoverRenderState::makeEmpty(false);
    auto q = p;
    p.topProcesses = {first, second};
    q.topProcesses = {second, first};
    EXPECT_NE(p, q);
    // The id starts with the pid and a hyphen; what follows is empty for this default-built
    // process.
    EXPECT_EQ(first.id(), "1-");

    // Absent and present battery figures differ.
    StatusBarRenderState withBattery;
    // A present figure holding only default values is still not the same as no figure.
    withBattery.batteryRuntimeInfo = BatteryRuntimeInfo{};
    EXPECT_NE(withBattery, StatusBarRenderState{});

    EXPECT_EQ(DetailsHistoryRenderState{3}, DetailsHistoryRenderState{3});
    EXPECT_NE(DetailsHistoryRenderState{3}, DetailsHistoryRenderState{4});
}

TEST(RenderStatesTest, EmptyValuesAreFixedAtFirstUse) {
    const auto& details = DetailsLiveRenderState::empty();
    EXPECT_EQ(details.helperStatusMessage, "Initializing helper...");
    EXPECT_EQ(details.snapshot->totalDischargeW, 0.0);
    EXPECT_TRUE(details.snapshot->processes.empty());
    EXPECT_EQ(details.snapshot->components.confidence, std::nullopt);
    // Comparing addresses shows that empty() hands out one shared object, whereas makeEmpty
    // returns a separate value that tests can modify.
    EXPECT_EQ(&details, &DetailsLiveRenderState::empty());
    EXPECT_EQ(details, DetailsLiveRenderState::empty());

    EXPECT_EQ(&PopoverRenderState::empty(), &PopoverRenderState::empty());
    const auto on = PopoverRenderState::makeEmpty(true);
    EXPECT_TRUE(on.systemLowPowerModeEnabled);
    EXPECT_FALSE(on.togglingSystemLowPowerMode);
    EXPECT_TRUE(on.topProcesses.empty());
    EXPECT_EQ(on.recentHourPowerWh, 0.0);
}

} // namespace
} // namespace voltaro
