#include "platform/logind_wake_watch.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <systemd/sd-bus.h>

namespace voltaro {

struct LogindWakeWatch::Bus {
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    ~Bus() {
        sd_bus_slot_unref(slot);
        sd_bus_flush_close_unref(bus);
    }
};

namespace {

int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
    int starting = 1;
    if (sd_bus_message_read(message, "b", &starting) < 0) {
        return 0;
    }
    const auto* handlers = static_cast<const SystemEventHandlers*>(userdata);
    if (!starting && handlers->onEvent) {
        handlers->onEvent(SystemEvent::systemDidWake);
    }
    return 0;
}

std::string errorText(int negativeErrno) {
    return std::strerror(-negativeErrno);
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
        unavailable("no system bus (" + errorText(r) + ").");
        return;
    }
    r = sd_bus_match_signal(bus->bus, &bus->slot, serviceName, objectPath, interfaceName,
                            signalName, onPrepareForSleep, &handlers_);
    if (r < 0) {
        unavailable("cannot subscribe to logind (" + errorText(r) + ").");
        return;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int hasOwner = 0;
    r = sd_bus_call_method(bus->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                           serviceName);
    if (r >= 0) {
        r = sd_bus_message_read(reply, "b", &hasOwner);
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (r >= 0 && !hasOwner) {
        // logind may still start later; the subscription stays.
        unavailable("logind is not running.");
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
                unavailable("the bus connection ended (" + errorText(processed) + ").");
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
