#pragma once

// Shared by the view model's implementation files only.

#include "viewmodel/battery_menu_view_model.h"

#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

namespace voltaro {
namespace view_model_internal {

inline constexpr std::string_view kComponent = "ViewModel";

// The polling interval as the coordinator takes it: 1 ... 60 s, NaN as 1.
inline double heldPollingInterval(double seconds) {
    if (!(seconds >= 1.0)) {
        return 1.0;
    }
    return seconds > 60.0 ? 60.0 : seconds;
}

} // namespace view_model_internal

template <typename Work, typename Then>
void BatteryMenuViewModel::await(WorkQueue& queue, Work work, Then then) {
    using Result = std::invoke_result_t<Work&>;
    std::weak_ptr<Self> weak = weak_from_this();
    MainExecutor* main = &main_;
    queue.post([weak, main, work = std::move(work), then = std::move(then)]() mutable {
        if constexpr (std::is_void_v<Result>) {
            work();
            // The task runs once: its continuation moves on rather than being copied.
            main->post([weak, then = std::move(then)]() mutable {
                if (auto self = weak.lock()) {
                    then(*self);
                }
            });
        } else {
            auto result = std::make_shared<Result>(work());
            main->post([weak, result = std::move(result), then = std::move(then)]() mutable {
                if (auto self = weak.lock()) {
                    then(*self, std::move(*result));
                }
            });
        }
    });
}

template <typename Value>
void BatteryMenuViewModel::publish(Value& field, std::type_identity_t<Value> value) {
    objectWillChange_.emit();
    field = std::move(value);
    objectDidChange_.emit();
}

} // namespace voltaro
