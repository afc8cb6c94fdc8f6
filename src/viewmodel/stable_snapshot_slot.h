#pragma once

#include <optional>
#include <utility>

#include "core/drain_snapshot.h"

namespace voltaro {

// The last stable snapshot of the view model. Most cycles it is the snapshot just published, so
// it refers to that one instead of copying every row; when the published snapshot is about to be
// replaced, its rows are moved here first.
class StableSnapshotSlot {
public:
    explicit StableSnapshotSlot(const DrainSnapshot& published) : published_(&published) {}
    StableSnapshotSlot(const StableSnapshotSlot&) = delete;
    StableSnapshotSlot& operator=(const StableSnapshotSlot&) = delete;

    explicit operator bool() const { return followsPublished_ || own_.has_value(); }
    const DrainSnapshot& operator*() const { return followsPublished_ ? *published_ : *own_; }
    const DrainSnapshot* operator->() const { return &**this; }

    StableSnapshotSlot& operator=(const DrainSnapshot& snapshot) {
        own_ = snapshot;
        followsPublished_ = false;
        return *this;
    }
    // The stable snapshot is the published one, as it is now.
    void followPublished() {
        followsPublished_ = true;
        own_.reset();
    }
    // Called with the published snapshot just before it is replaced; it is not read again.
    void publishedWillChange(DrainSnapshot& published) {
        if (followsPublished_) {
            own_ = std::move(published);
            followsPublished_ = false;
        }
    }
    std::optional<DrainSnapshot> value() const {
        return *this ? std::optional<DrainSnapshot>(**this) : std::nullopt;
    }

private:
    const DrainSnapshot* published_;
    bool followsPublished_ = false;
    std::optional<DrainSnapshot> own_;
};

} // namespace voltaro
