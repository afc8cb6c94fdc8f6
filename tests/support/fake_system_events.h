/*
 * Holds the handlers given to start and calls them straight from fire and reportUnavailable, so
 * their effects are complete when those return.
 */
#pragma once

#include "platform/system_events.h"

#include <mutex>
#include <string>

namespace voltaro::testing {

// A system event source the test fires by hand, on the calling thread.
class FakeSystemEventSource final : public SystemEventSource {
public:
    void start(SystemEventHandlers handlers) override {
        std::lock_guard lock(mutex_);
        // A later start replaces the earlier handlers, while the count keeps growing.
        handlers_ = std::move(handlers);
        ++starts_;
    }
    void fire(SystemEvent event) {
        // Held while the handler runs, so a handler must not call back into this object.
        std::lock_guard lock(mutex_);
        if (handlers_.onEvent) {
            handlers_.onEvent(event);
        }
    }
    void reportUnavailable(const std::string& reason) {
        std::lock_guard lock(mutex_);
        if (handlers_.onUnavailable) {
            handlers_.onUnavailable(reason);
        }
    }
    int starts() const {
        std::lock_guard lock(mutex_);
        return starts_;
    }

private:
    mutable std::mutex mutex_;
    SystemEventHandlers handlers_;
    int starts_ = 0;
};

} // namespace voltaro::testing
