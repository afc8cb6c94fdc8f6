#pragma once

#include "core/executors.h"
#include "sampling/render_states.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace voltaro {

// Keeps the popover's TOP PROCESSES list still while the pointer rests on one of its rows, so a
// row does not move away under the pointer when a new sample reorders the list. Entering a row
// freezes a copy of the live list; leaving it releases the copy 120 ms later unless a row is
// entered again; a live list that drops the hovered row releases it at once. Main thread only.
class TopProcessHoverFreeze {
public:
    static constexpr std::chrono::milliseconds releaseDelay{120};

    // `changed` is called after every change of what is shown (a release included).
    TopProcessHoverFreeze(MainExecutor& main, std::function<void()> changed);
    ~TopProcessHoverFreeze();
    TopProcessHoverFreeze(const TopProcessHoverFreeze&) = delete;
    TopProcessHoverFreeze& operator=(const TopProcessHoverFreeze&) = delete;

    // The frozen copy while there is one, else `live`.
    const std::vector<PopoverTopProcessState>&
    currentItems(const std::vector<PopoverTopProcessState>& live) const;

    // The pointer entered the row `id`; `live` is the list shown now.
    void beginHover(const std::string& id, const std::vector<PopoverTopProcessState>& live);
    // The pointer left the row `id`.
    void endHover(const std::string& id);
    // Ends the freeze at once.
    void release();
    // The live list's identities changed (not called for the first list).
    void liveIdentitiesChanged(const std::vector<std::string>& identities);

    const std::optional<std::string>& hoveredID() const { return hoveredID_; }
    bool isFrozen() const { return frozenItems_.has_value(); }
    bool releasePending() const { return releaseTask_.has_value(); }

private:
    void cancelReleaseTask();

    MainExecutor& main_;
    std::function<void()> changed_;
    std::optional<std::string> hoveredID_;
    std::optional<std::vector<PopoverTopProcessState>> frozenItems_;
    std::optional<DelayedTaskHandle> releaseTask_;
};

} // namespace voltaro
