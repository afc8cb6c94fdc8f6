// The details window's live refresh on the GUI thread: a new live state with 300 process rows
// and a new read model for the 24-hour period, applied to the whole window (every chart, the
// process card, the hero cards and the battery sections), with and without drawing the frame;
// a refresh of the process card with the list it already shows; and the window opened again.

#include "ui/components/palette.h"
#include "ui/details/details_history_fixture.h"
#include "ui/details/details_window.h"
#include "ui/icons/fake_icon_platform.h"
#include "ui/icons/process_icon_provider.h"
#include "ui/icons/process_icon_resolver.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <memory>

namespace voltaro {
namespace {

struct Inputs {
    DetailsLiveRenderState live;
    std::shared_ptr<const DetailsPipelineOutput> output;
    DetailsProcessList list;
};

// Two refreshes that differ in every figure, so nothing is skipped as unchanged.
std::array<Inputs, 2> makeInputs() {
    std::array<Inputs, 2> inputs;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        auto output = uitest::weekReadModel(TimePeriod::day);
        for (auto& p : output.systemPowerPoints) {
            p.y += static_cast<float>(i);
        }
        output.windowEnd = output.windowEnd.addingSeconds(static_cast<double>(i) * 2);
        inputs[i].live = uitest::liveState(true, 300);
        inputs[i].live.snapshot.edit().timestamp = output.windowEnd;
        for (auto& p : inputs[i].live.snapshot.edit().processes) {
            p.drainW *= 1.0 + 0.05 * static_cast<double>(i);
        }
        inputs[i].live.currentSystemTotalW += static_cast<double>(i);
        inputs[i].output = std::make_shared<const DetailsPipelineOutput>(std::move(output));
        inputs[i].list = uitest::processList(inputs[i].live, inputs[i].output.get());
    }
    return inputs;
}

class Fixture {
public:
    Fixture()
        : platform_(std::make_shared<uitest::FakeIconPlatform>()),
          provider_(platform_, ProcessIconProvider::Options{}), resolver_(provider_, {}),
          inputs_(makeInputs()) {
        window_ = std::make_unique<DetailsWindow>(nullptr, &resolver_);
        window_->setPeriod(TimePeriod::day);
        window_->resize(1200, 800);
        window_->show();
        applyLive(0);
        applyReadModel(0);
        applyProcessList(0);
        QCoreApplication::processEvents();
    }

    // Not inlined, so a profiler can be switched on around the loop's work alone.
    [[gnu::noinline]] void apply(std::size_t i) {
        applyLive(i);
        applyReadModel(i);
        applyProcessList(i);
    }
    void applyLive(std::size_t i) { window_->setLiveState(inputs_[i % inputs_.size()].live); }
    void applyReadModel(std::size_t i) {
        window_->setPipelineOutput(inputs_[i % inputs_.size()].output);
    }
    void applyProcessList(std::size_t i) {
        window_->setProcessList(inputs_[i % inputs_.size()].list);
    }

    [[gnu::noinline]] void frame() {
        QCoreApplication::processEvents();
        image_.fill(Qt::transparent);
        window_->render(&image_);
    }

    std::size_t rows() const { return inputs_[0].list.rows.size(); }

private:
    std::shared_ptr<uitest::FakeIconPlatform> platform_;
    ProcessIconProvider provider_;
    ProcessIconResolver resolver_;
    std::array<Inputs, 2> inputs_;
    std::unique_ptr<DetailsWindow> window_;
    QImage image_{1200, 800, QImage::Format_ARGB32_Premultiplied};
};

// Applying one refresh: series replaced in place, rows updated, texts set.
void BM_DetailsWindowLiveRefresh(benchmark::State& state) {
    Fixture fixture;
    std::size_t i = 1;
    for (auto _ : state) {
        fixture.apply(i++);
        QCoreApplication::processEvents();
    }
    state.counters["rows"] = static_cast<double>(fixture.rows());
}
BENCHMARK(BM_DetailsWindowLiveRefresh)->Unit(benchmark::kMillisecond);

// The inputs alone: what the window's own code costs before Qt lays out and paints.
void BM_DetailsWindowApplyInputsOnly(benchmark::State& state) {
    Fixture fixture;
    std::size_t i = 1;
    for (auto _ : state) {
        fixture.apply(i++);
        state.PauseTiming();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DetailsWindowApplyInputsOnly)->Unit(benchmark::kMillisecond);

// Its three parts, each with the layout and painting it causes.
void BM_DetailsWindowPart(benchmark::State& state) {
    Fixture fixture;
    std::size_t i = 1;
    for (auto _ : state) {
        switch (state.range(0)) {
        case 0:
            fixture.applyLive(i++);
            break;
        case 1:
            fixture.applyReadModel(i++);
            break;
        default:
            fixture.applyProcessList(i++);
            break;
        }
        QCoreApplication::processEvents();
    }
    state.SetLabel(state.range(0) == 0   ? "live state"
                   : state.range(0) == 1 ? "read model"
                                         : "process list");
}
BENCHMARK(BM_DetailsWindowPart)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// A refresh of the process card whose list equals the one shown: a still machine's usual case.
void BM_DetailsWindowProcessListUnchanged(benchmark::State& state) {
    Fixture fixture;
    for (auto _ : state) {
        fixture.applyProcessList(0);
        QCoreApplication::processEvents();
    }
    state.counters["rows"] = static_cast<double>(fixture.rows());
}
BENCHMARK(BM_DetailsWindowProcessListUnchanged)->Unit(benchmark::kMicrosecond);

// The same refresh and the frame it causes: layout and drawing of the 1200 × 800 window.
void BM_DetailsWindowLiveRefreshAndFrame(benchmark::State& state) {
    Fixture fixture;
    std::size_t i = 1;
    for (auto _ : state) {
        fixture.apply(i++);
        fixture.frame();
    }
    state.counters["rows"] = static_cast<double>(fixture.rows());
}
BENCHMARK(BM_DetailsWindowLiveRefreshAndFrame)->Unit(benchmark::kMillisecond);

// The window opened again and again: built with its inputs, refreshed, drawn and destroyed.
void BM_DetailsWindowOpenedAgain(benchmark::State& state) {
    for (auto _ : state) {
        Fixture fixture;
        fixture.apply(1);
        fixture.frame();
    }
}
BENCHMARK(BM_DetailsWindowOpenedAgain)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace voltaro

// The QApplication lives for the whole run, on the main thread, offscreen.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    voltaro::applyDarkAppearance(application);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
