#include "core/drain_snapshot.h"

#include <fmt/format.h>

namespace voltaro {

std::string ProcessDrain::id() const {
    return fmt::format("{}-{}", pid, name);
}

bool ProcessDrain::hasPowermetricsSourceFlag() const {
    for (const auto& flag : sourceFlags) {
        if (std::string_view(flag).starts_with("powermetrics")) {
            return true;
        }
    }
    return false;
}

std::string_view rawValue(HiddenDrainKind kind) {
    switch (kind) {
    case HiddenDrainKind::dockerContainer:
        return "docker_container";
    case HiddenDrainKind::cloudflaredTunnel:
        return "cloudflared_tunnel";
    case HiddenDrainKind::launchdService:
        return "launchd_service";
    }
    return "";
}

std::optional<HiddenDrainKind> hiddenDrainKindFromRaw(std::string_view raw) {
    for (HiddenDrainKind kind : allHiddenDrainKinds()) {
        if (rawValue(kind) == raw) {
            return kind;
        }
    }
    return std::nullopt;
}

const std::array<HiddenDrainKind, 3>& allHiddenDrainKinds() {
    static constexpr std::array<HiddenDrainKind, 3> kinds = {
        HiddenDrainKind::dockerContainer,
        HiddenDrainKind::cloudflaredTunnel,
        HiddenDrainKind::launchdService,
    };
    return kinds;
}

std::string HiddenDrain::id() const {
    return fmt::format("{}-{}", rawValue(kind), identifier);
}

} // namespace voltaro
