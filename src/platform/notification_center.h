#pragma once

#include "core/signal.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace voltaro {

using NotificationUserInfo = std::map<std::string, std::string>;

struct Notification {
    std::string name;
    NotificationUserInfo userInfo;

    friend bool operator==(const Notification&, const Notification&) = default;
};

// An in-process notification centre: observers of a name are called synchronously, on the
// posting thread, in the order they registered. Thread-safe; an observer may post, observe or
// disconnect (itself included) while it runs.
class NotificationCenter {
public:
    using Observer = std::function<void(const Notification&)>;

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // The process's default centre.
    static NotificationCenter& defaultCenter();

    void post(const std::string& name, NotificationUserInfo userInfo = {});
    // Observes one name until the connection is reset or destroyed.
    [[nodiscard]] ScopedConnection observe(const std::string& name, Observer observer);

private:
    using NotificationSignal = Signal<const Notification&>;
    std::shared_ptr<NotificationSignal> signalFor(const std::string& name, bool create);

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<NotificationSignal>> signals_;
};

} // namespace voltaro
