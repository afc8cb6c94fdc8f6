#pragma once

#include <string>
#include <systemd/sd-bus.h>
#include <vector>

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

    // This client's unique name on the bus.
    std::string uniqueName() {
        const char* name = nullptr;
        return sd_bus_get_unique_name(bus_, &name) >= 0 && name ? std::string(name) : "";
    }

    // Every other client's unique name.
    std::vector<std::string> otherClients() {
        std::vector<std::string> names;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "ListNames", &error, &reply, "") >= 0 &&
            sd_bus_message_enter_container(reply, 'a', "s") > 0) {
            const char* name = nullptr;
            while (sd_bus_message_read(reply, "s", &name) > 0) {
                if (name[0] == ':' && name != uniqueName()) {
                    names.emplace_back(name);
                }
            }
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return names;
    }

    // Sends PrepareForSleep to `destination` alone, as any client may, then waits as
    // prepareForSleep does.
    bool prepareForSleepTo(const std::string& destination, bool starting) {
        sd_bus_message* message = nullptr;
        const bool sent =
            sd_bus_message_new_signal(bus_, &message, "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", "PrepareForSleep") >= 0 &&
            sd_bus_message_set_destination(message, destination.c_str()) >= 0 &&
            sd_bus_message_append(message, "b", starting ? 1 : 0) >= 0 &&
            sd_bus_send(bus_, message, nullptr) >= 0;
        sd_bus_message_unref(message);
        return sent && roundTrip();
    }

    // Sends the bus's NameOwnerChanged for logind's name to `destination`, as if this client now
    // owned it: a forgery, since only the bus may send it.
    bool claimLogindTo(const std::string& destination) {
        sd_bus_message* message = nullptr;
        const std::string self = uniqueName();
        const bool sent =
            sd_bus_message_new_signal(bus_, &message, "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "NameOwnerChanged") >= 0 &&
            sd_bus_message_set_destination(message, destination.c_str()) >= 0 &&
            sd_bus_message_append(message, "sss", "org.freedesktop.login1", "", self.c_str()) >=
                0 &&
            sd_bus_send(bus_, message, nullptr) >= 0;
        sd_bus_message_unref(message);
        return sent && roundTrip();
    }

private:
    bool roundTrip() {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", "GetId", &error, &reply, "");
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return r >= 0;
    }

    sd_bus* bus_ = nullptr;
    bool ready_ = false;
};

} // namespace voltaro::testing
