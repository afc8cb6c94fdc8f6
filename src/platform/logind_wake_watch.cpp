#include "platform/logind_wake_watch.h"

#include "core/error_text.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>
#include <systemd/sd-bus.h>

namespace voltaro {

namespace {

constexpr const char* kBusService = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kBusInterface = "org.freedesktop.DBus";
static_assert(std::string_view(LogindWakeWatch::serviceName) == "org.freedesktop.login1");

} // namespace

// Lives from start() to the destructor. The callbacks run on the watch thread, which alone uses
// the connection once it runs.
struct LogindWakeWatch::Bus {
    sd_bus* bus = nullptr;
    sd_bus_slot* sleepSlot = nullptr;
    sd_bus_slot* ownerSlot = nullptr;
    sd_bus_slot* ownerQuery = nullptr;
    const SystemEventHandlers* handlers = nullptr;
    std::function<void(const std::string&)> unavailable;
    // The unique name that owns logind's name now; empty while nobody does or it is not known.
    std::string owner;

    std::mutex mutex;
    std::condition_variable changed;
    bool watching = false;

    ~Bus() {
        sd_bus_slot_unref(ownerQuery);
        sd_bus_slot_unref(ownerSlot);
        sd_bus_slot_unref(sleepSlot);
        sd_bus_flush_close_unref(bus);
    }

    void setWatching() {
        std::lock_guard lock(mutex);
        watching = true;
        changed.notify_all();
    }
};

namespace {

using Bus = LogindWakeWatch::Bus;

int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* bus = static_cast<Bus*>(userdata);
    // dbus-daemon checks the sender of broadcasts only: a signal addressed to this connection
    // can come from anyone.
    const char* destination = sd_bus_message_get_destination(message);
    const char* sender = sd_bus_message_get_sender(message);
    if (destination != nullptr || sender == nullptr || bus->owner.empty() || bus->owner != sender) {
        return 0;
    }
    int starting = 1;
    if (sd_bus_message_read(message, "b", &starting) < 0) {
        return 0;
    }
    if (!starting && bus->handlers->onEvent) {
        bus->handlers->onEvent(SystemEvent::systemDidWake);
    }
    return 0;
}

int onNameOwnerChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* bus = static_cast<Bus*>(userdata);
    // Only the bus itself may say who owns a name; nobody else can take its name.
    const char* sender = sd_bus_message_get_sender(message);
    if (sender == nullptr || std::strcmp(sender, kBusService) != 0) {
        return 0;
    }
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0 || name == nullptr ||
        std::strcmp(name, LogindWakeWatch::serviceName) != 0) {
        return 0;
    }
    bus->owner = newOwner != nullptr ? newOwner : "";
    return 0;
}

int onOwner(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* bus = static_cast<Bus*>(userdata);
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    const char* owner = nullptr;
    if (error == nullptr && sd_bus_message_read(reply, "s", &owner) >= 0 && owner != nullptr) {
        bus->owner = owner;
    } else if (error != nullptr &&
               sd_bus_error_has_name(error, "org.freedesktop.DBus.Error.NameHasNoOwner")) {
        // logind may still start later; NameOwnerChanged will say so.
        bus->unavailable("logind is not running.");
    } else {
        bus->unavailable(std::string("cannot ask who runs logind (") +
                         (error != nullptr && error->message ? error->message : "no answer") +
                         ").");
    }
    bus->setWatching();
    return 0;
}

// Milliseconds from now until sd-bus's next deadline (CLOCK_MONOTONIC µs), -1 for none.
int pollTimeoutMs(sd_bus* bus) {
    std::uint64_t deadline = 0;
    if (sd_bus_get_timeout(bus, &deadline) < 0 || deadline == UINT64_MAX) {
        return -1;
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                                static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
    if (deadline <= nowUs) {
        return 0;
    }
    const std::uint64_t ms = (deadline - nowUs + 999u) / 1000u;
    return ms > 60000u ? 60000 : static_cast<int>(ms);
}

} // namespace

LogindWakeWatch::LogindWakeWatch(std::optional<std::string> busAddress)
    : busAddress_(std::move(busAddress)) {}

LogindWakeWatch::~LogindWakeWatch() {
    thread_.stop();
    delete bus_;
}

bool LogindWakeWatch::waitUntilWatching(std::chrono::milliseconds timeout) {
    if (bus_ == nullptr) {
        return false;
    }
    std::unique_lock lock(bus_->mutex);
    return bus_->changed.wait_for(lock, timeout, [this] { return bus_->watching; });
}

void LogindWakeWatch::start(SystemEventHandlers handlers) {
    if (bus_ != nullptr) {
        return;
    }
    handlers_ = std::move(handlers);
    const auto unavailable = [this](const std::string& why) {
        if (handlers_.onUnavailable) {
            handlers_.onUnavailable("Wake from sleep is not watched: " + why);
        }
    };
    auto bus = std::make_unique<Bus>();
    bus->handlers = &handlers_;
    bus->unavailable = unavailable;
    // Connecting does not wait: the authentication and the bus's hello finish on the watch
    // thread, and every request below is only queued.
    int r = 0;
    if (busAddress_) {
        r = sd_bus_new(&bus->bus);
        if (r >= 0) {
            r = sd_bus_set_address(bus->bus, busAddress_->c_str());
        }
        if (r >= 0) {
            r = sd_bus_set_bus_client(bus->bus, 1);
        }
        if (r >= 0) {
            r = sd_bus_start(bus->bus);
        }
    } else {
        r = sd_bus_open_system(&bus->bus);
    }
    if (r < 0) {
        unavailable("no system bus (" + errorText(-r) + ").");
        return;
    }
    // The owner's changes are subscribed to before it is asked for, so none falls between.
    // Only logind's name: every other client that comes and goes would wake the thread.
    r = sd_bus_add_match_async(bus->bus, &bus->ownerSlot,
                               "type='signal',sender='org.freedesktop.DBus',"
                               "path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
                               "member='NameOwnerChanged',arg0='org.freedesktop.login1'",
                               onNameOwnerChanged, nullptr, bus.get());
    if (r >= 0) {
        r = sd_bus_match_signal_async(bus->bus, &bus->sleepSlot, serviceName, objectPath,
                                      interfaceName, signalName, onPrepareForSleep, nullptr,
                                      bus.get());
    }
    if (r >= 0) {
        r = sd_bus_call_method_async(bus->bus, &bus->ownerQuery, kBusService, kBusPath,
                                     kBusInterface, "GetNameOwner", onOwner, bus.get(), "s",
                                     serviceName);
    }
    if (r < 0) {
        unavailable("cannot subscribe to logind (" + errorText(-r) + ").");
        return;
    }

    bus_ = bus.release();
    sd_bus* raw = bus_->bus;
    const bool started = thread_.run([raw, unavailable](int stopFd) {
        for (;;) {
            int processed = 0;
            do {
                processed = sd_bus_process(raw, nullptr);
            } while (processed > 0);
            if (processed < 0) {
                unavailable("the bus connection ended (" + errorText(-processed) + ").");
                return;
            }
            const int fd = sd_bus_get_fd(raw);
            const int events = sd_bus_get_events(raw);
            if (fd < 0 || events < 0) {
                return;
            }
            std::vector<pollfd> fds{pollfd{fd, static_cast<short>(events), 0}};
            if (!WatchThread::wait(fds, stopFd, pollTimeoutMs(raw))) {
                return;
            }
        }
    });
    if (!started) {
        unavailable("no thread.");
    }
}

} // namespace voltaro
