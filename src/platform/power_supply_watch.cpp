/*
 * Watches the machine's power supplies on a thread and reports an event when their combined state
 * differs from the last one seen. A kernel uevent about a power supply is only a hint: loop()
 * drains the queued datagrams, rereads the folder through readState() and compares the result with
 * the state it holds. start() takes the first state before the thread runs, then hands it to
 * loop(), which keeps it as its own, so the comparison needs no lock.
 */
#include "platform/power_supply_watch.h"

#include "platform/file_read.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <linux/netlink.h>
#include <sys/socket.h>

namespace voltaro {
namespace {

// The kernel's own uevent broadcast group (udev's re-broadcast is another group).
constexpr unsigned kernelUeventGroup = 1;

// A failed bind also returns an empty descriptor, so callers test one thing for either failure.
UniqueFd openKernelUevents() {
    UniqueFd fd(
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT));
    if (!fd) {
        return fd;
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = kernelUeventGroup;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        fd.reset();
    }
    return fd;
}

} // namespace

// Members are initialised in declaration order, so events_ is opened before openError_ takes
// errno.
PowerSupplyWatch::PowerSupplyWatch(std::string sysRoot)
    : sysRoot_(std::move(sysRoot)), events_(openKernelUevents()), openError_(events_ ? 0 : errno) {}

// Datagrams from a given descriptor carry no kernel sender address, so clearing fromKernel_ turns
// off the sender check in loop().
PowerSupplyWatch::PowerSupplyWatch(std::string sysRoot, UniqueFd events)
    : sysRoot_(std::move(sysRoot)), events_(std::move(events)), fromKernel_(false) {}

// The loop uses sysRoot_ and events_, so it is stopped while both still exist.
PowerSupplyWatch::~PowerSupplyWatch() {
    thread_.stop();
}

void PowerSupplyWatch::start(SystemEventHandlers handlers) {
    if (!events_) {
        if (handlers.onUnavailable) {
            handlers.onUnavailable(std::string("Power source changes are not watched: no kernel "
                                               "uevent socket (") +
                                   std::strerror(openError_) + ").");
        }
        return;
    }
    // The state before start() returns is the one a change is measured against.
    State initial = readState(sysRoot_).value_or(State{});
    if (!thread_.run([this, handlers, initial = std::move(initial)](int stopFd) mutable {
            loop(stopFd, handlers, std::move(initial));
        }) &&
        handlers.onUnavailable) {
        handlers.onUnavailable("Power source changes are not watched: no thread.");
    }
}

// For "change@/x", "ACTION=change", "SUBSYSTEM=power_supply", each ended by NUL, the first line is
// dropped with its NUL (14 characters) and the next one matches. Lines are compared whole, so a
// longer subsystem name does not match.
bool PowerSupplyWatch::isPowerSupplyUevent(std::string_view datagram) {
    // The header line must be "action@devpath"; udev's own messages start otherwise.
    const auto headerEnd = datagram.find('\0');
    const std::string_view header = datagram.substr(0, headerEnd);
    if (header.find('@') == std::string_view::npos || headerEnd == std::string_view::npos) {
        return false;
    }
    std::string_view rest = datagram.substr(headerEnd + 1);
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        const std::string_view line = rest.substr(0, end);
        if (line == "SUBSYSTEM=power_supply") {
            return true;
        }
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return false;
}

std::optional<PowerSupplyWatch::State> PowerSupplyWatch::readState(const std::string& sysRoot) {
    State state;
    const std::string folder = sysRoot + "/class/power_supply";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        // A folder that cannot be opened counts as no supplies, not as a failed reading.
        return state;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.front() == '.') {
            continue;
        }
        const std::string base = folder + "/" + name + "/";
        // A peripheral's battery (a wireless mouse) does not power the machine.
        if (readAttributeText(base + "scope") == std::optional<std::string>("Device")) {
            continue;
        }
        const auto online = readAttributeText(base + "online");
        const auto status = readAttributeText(base + "status");
        if ((online && online->empty()) || (status && status->empty())) {
            // Read while it was being rewritten (never so in /sys): no reading this time.
            ::closedir(dir);
            return std::nullopt;
        }
        // A missing attribute becomes an empty part: an adapter with only `online` at "1" gives
        // "1|", a battery with only `status` at "Full" gives "|Full".
        state[name] = online.value_or("") + "|" + status.value_or("");
    }
    ::closedir(dir);
    return state;
}

void PowerSupplyWatch::loop(int stopFd, const SystemEventHandlers& handlers, State last) {
    std::array<char, 8192> buffer{};
    for (;;) {
        std::vector<pollfd> fds{pollfd{events_.get(), POLLIN, 0}};
        if (!WatchThread::wait(fds, stopFd)) {
            return;
        }
        // An error that comes with readable data does not end the loop, as the data is drained
        // first.
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 &&
            (fds[0].revents & POLLIN) == 0) {
            return;
        }
        bool relevant = false;
        // Reads until the socket is empty, so a burst of uevents costs one reading of the folder.
        for (;;) {
            sockaddr_nl sender{};
            iovec part{buffer.data(), buffer.size()};
            msghdr message{};
            message.msg_name = &sender;
            message.msg_namelen = sizeof sender;
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            const ssize_t length = ::recvmsg(events_.get(), &message, MSG_DONTWAIT);
            if (length < 0) {
                if (errno == EINTR) {
                    continue;
                }
                // ENOBUFS: uevents were lost; read the folder in case one was ours.
                relevant = relevant || errno == ENOBUFS;
                break;
            }
            // Only the kernel (port 0) speaks for the hardware.
            if (fromKernel_ && (sender.nl_family != AF_NETLINK || sender.nl_pid != 0)) {
                continue;
            }
            relevant = relevant || isPowerSupplyUevent(std::string_view(
                                       buffer.data(), static_cast<std::size_t>(length)));
        }
        if (!relevant) {
            continue;
        }
        auto now = readState(sysRoot_);
        // An absent reading leaves `last` alone, so a change missed now still shows at the next
        // relevant uevent.
        if (now && *now != last) {
            last = std::move(*now);
            if (handlers.onEvent) {
                handlers.onEvent(SystemEvent::powerSourceDidChange);
            }
        }
    }
}

} // namespace voltaro
