#pragma once

#include "core/signal.h"
#include "runtime/component_profiler.h"

#include <optional>
#include <string>
#include <utility>

namespace voltaro {

// Holds the render state of one surface and announces new values to its observers. update()
// announces only a value that differs from the current one, so an unchanged sample causes no
// redraw; setState() always announces. Not synchronised: main thread only, and observers run
// synchronously on it.
template <typename State> class SurfaceRenderStore {
public:
    // `profiler`, when given, must outlive the store.
    explicit SurfaceRenderStore(State initial, ComponentProfiler* profiler = nullptr,
                                std::optional<std::string> component = std::nullopt)
        : state_(std::move(initial)), profiler_(profiler), component_(std::move(component)) {}
    SurfaceRenderStore(const SurfaceRenderStore&) = delete;
    SurfaceRenderStore& operator=(const SurfaceRenderStore&) = delete;

    const State& state() const { return state_; }

    // Assigns and announces, changed or not.
    void setState(State value) {
        objectWillChange_.emit();
        state_ = std::move(value);
        stateValues_.emit(state_);
    }

    // Assigns and announces only a changed value; with a profiler, a component and a
    // correlation id the assignment is timed as a synchronous interface call.
    void update(State value, std::optional<std::string> correlationID = std::nullopt,
                ProfileContext context = {}) {
        if (value == state_) {
            return;
        }
        if (profiler_ != nullptr && component_ && correlationID) {
            profiler_->measureSyncCall(*component_, std::nullopt, std::move(*correlationID),
                                       std::move(context), [&] { setState(std::move(value)); });
            return;
        }
        setState(std::move(value));
    }

    // Told before every assignment.
    Signal<>& objectWillChange() { return objectWillChange_; }
    // Given every assigned value, after the assignment.
    Signal<const State&>& stateValues() { return stateValues_; }

    ComponentProfiler* profiler() const { return profiler_; }
    const std::optional<std::string>& component() const { return component_; }

private:
    State state_;
    ComponentProfiler* profiler_;
    std::optional<std::string> component_;
    Signal<> objectWillChange_;
    Signal<const State&> stateValues_;
};

} // namespace voltaro
