/*
 * Holds one copied list, one hovered id and one delayed task that drops both. Entering a row
 * cancels a waiting release, so moving to another row within the delay keeps the first copy;
 * leaving a row only schedules the release. The callback runs last, once the fields are settled,
 * so it can read the new state.
 */
#include "ui/shell/top_process_hover_freeze.h"

#include <algorithm>

namespace voltaro {

TopProcessHoverFreeze::TopProcessHoverFreeze(MainExecutor& main, std::function<void()> changed)
    : main_(main), changed_(std::move(changed)) {}

TopProcessHoverFreeze::~TopProcessHoverFreeze() {
    cancelReleaseTask();
}

const std::vector<PopoverTopProcessState>&
TopProcessHoverFreeze::currentItems(const std::vector<PopoverTopProcessState>& live) const {
    // The reference points into the frozen copy or at the caller's own list, so it must not be
    // kept past a release.
    return frozenItems_ ? *frozenItems_ : live;
}

void TopProcessHoverFreeze::cancelReleaseTask() {
    if (releaseTask_) {
        releaseTask_->cancel();
        releaseTask_.reset();
    }
}

void TopProcessHoverFreeze::beginHover(const std::string& id,
                                       const std::vector<PopoverTopProcessState>& live) {
    cancelReleaseTask();
    const bool freezing = !frozenItems_;
    if (freezing) {
        frozenItems_ = live;
    }
    const bool moved = hoveredID_ != id;
    hoveredID_ = id;
    if ((freezing || moved) && changed_) {
        changed_();
    }
}

void TopProcessHoverFreeze::endHover(const std::string& id) {
    // A late leave from row A, after row B was entered, must not end B's freeze.
    if (!hoveredID_ || *hoveredID_ != id) {
        return;
    }
    cancelReleaseTask();
    // The task is cancelled by the destructor, so `this` outlives every run of it.
    releaseTask_ = main_.postDelayed(releaseDelay, [this, id] {
        // This task is already running, so its handle goes first and release() finds nothing to
        // cancel.
        releaseTask_.reset();
        if (hoveredID_ && *hoveredID_ == id) {
            release();
        }
    });
}

void TopProcessHoverFreeze::release() {
    cancelReleaseTask();
    const bool wasFrozen = frozenItems_.has_value() || hoveredID_.has_value();
    hoveredID_.reset();
    frozenItems_.reset();
    if (wasFrozen && changed_) {
        changed_();
    }
}

void TopProcessHoverFreeze::liveIdentitiesChanged(const std::vector<std::string>& identities) {
    if (hoveredID_ &&
        std::find(identities.begin(), identities.end(), *hoveredID_) == identities.end()) {
        release();
    }
}

} // namespace voltaro
