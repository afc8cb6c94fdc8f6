#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace voltaro {

// Outside events the interface reacts to between its ticks.
enum class SystemEvent {
    // The machine woke from sleep.
    systemDidWake,
    // A power supply came or went, or an adapter or battery changed state.
    powerSourceDidChange,
    // The platform profile changed; the low-power mode may have turned on or off.
    lowPowerModeDidChange,
};

struct SystemEventHandlers {
    // Called on a thread of the source's own, once per event.
    std::function<void(SystemEvent)> onEvent;
    // Called at most once per watch that cannot run here, with why; the program runs on.
    std::function<void(const std::string& reason)> onUnavailable;
};

// Something that reports system events. Destroying it stops the reports (it waits for a running
// handler to return).
class SystemEventSource {
public:
    virtual ~SystemEventSource() = default;
    // Starts reporting to `handlers`. Call once.
    virtual void start(SystemEventHandlers handlers) = 0;
};

// Several sources as one.
class CombinedSystemEventSource final : public SystemEventSource {
public:
    explicit CombinedSystemEventSource(std::vector<std::unique_ptr<SystemEventSource>> sources)
        : sources_(std::move(sources)) {}
    void start(SystemEventHandlers handlers) override {
        for (auto& source : sources_) {
            source->start(handlers);
        }
    }

private:
    std::vector<std::unique_ptr<SystemEventSource>> sources_;
};

// This machine's: logind's sleep signal on the system bus, the kernel's power-supply uevents
// and the platform profile under `sysRoot`.
std::unique_ptr<SystemEventSource> makeLinuxSystemEventSource(const std::string& sysRoot);

} // namespace voltaro
