#pragma once

#include <string>
#include <systemd/sd-bus.h>

namespace voltaro::testing {

// A client of a test bus that can stand in for logind (it owns org.freedesktop.login1) or pose
// as it without the name, and send logind's PrepareForSleep signal.
class FakeLogind {
public:
    FakeLogind(const std::string& address, bool ownsLogindName) {
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
            return;
        }
        ready_ = !ownsLogindName || sd_bus_request_name(bus_, "org.freedesktop.login1", 0) >= 0;
    }
    ~FakeLogind() { sd_bus_flush_close_unref(bus_); }
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    bool ready() const { return ready_; }

    // Sends the signal, then makes one call to the bus daemon: once it answers, the daemon has
    // routed the signal on.
    bool prepareForSleep(bool starting) {
        if (sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                               "PrepareForSleep", "b", starting ? 1 : 0) < 0) {
            return false;
        }
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", "GetId", &error, &reply, "");
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return r >= 0;
    }

private:
    sd_bus* bus_ = nullptr;
    bool ready_ = false;
};

} // namespace voltaro::testing
