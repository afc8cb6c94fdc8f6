#include "platform/notification_center.h"

namespace voltaro {

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

std::shared_ptr<NotificationCenter::NotificationSignal>
NotificationCenter::signalFor(const std::string& name, bool create) {
    std::lock_guard lock(mutex_);
    auto it = signals_.find(name);
    if (it != signals_.end()) {
        return it->second;
    }
    if (!create) {
        return nullptr;
    }
    auto signal = std::make_shared<NotificationSignal>();
    signals_.emplace(name, signal);
    return signal;
}

void NotificationCenter::post(const std::string& name, NotificationUserInfo userInfo) {
    // The signal runs its slots outside any lock of ours.
    if (auto signal = signalFor(name, false)) {
        const Notification notification{name, std::move(userInfo)};
        signal->emit(notification);
    }
}

ScopedConnection NotificationCenter::observe(const std::string& name, Observer observer) {
    auto signal = signalFor(name, true);
    // The connection keeps the signal alive so disconnecting after the centre is gone is safe.
    auto connection = std::make_shared<ScopedConnection>(signal->connect(std::move(observer)));
    return ScopedConnection([signal, connection] { connection->reset(); });
}

} // namespace voltaro
