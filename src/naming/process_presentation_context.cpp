/*
 * Hashes the two-part keys of the naming maps and builds a context by moving the given maps into
 * it.
 */
#include "naming/process_presentation_context.h"

#include <utility>

namespace voltaro {

// Owned and borrowed identities both hash through here, so a lookup by view lands in the same
// bucket as the stored key.
std::size_t hashProcessIdentity(std::int64_t pid, std::string_view name) noexcept {
    const std::size_t h = std::hash<std::string_view>{}(name);
    return h ^ (std::hash<std::int64_t>{}(pid) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// The parameters share the members' names, so code in the body would see the moved-from parameters
// rather than the members.
ProcessPresentationContext::ProcessPresentationContext(
    StringMap<std::string> aliasByExecutableLeaf,
    std::unordered_map<std::int64_t, ProcessDrain> latestProcessByPID,
    StringMap<std::string> displayNameByProcessID, StringMap<std::string> canonicalNameByProcessID)
    : aliasByExecutableLeaf(std::move(aliasByExecutableLeaf)),
      latestProcessByPID(std::move(latestProcessByPID)),
      displayNameByProcessID(std::move(displayNameByProcessID)),
      canonicalNameByProcessID(std::move(canonicalNameByProcessID)) {}

} // namespace voltaro

std::size_t std::hash<voltaro::HiddenIdentity>::operator()(
    const voltaro::HiddenIdentity& identity) const noexcept {
    const std::size_t h = std::hash<std::string_view>{}(voltaro::rawValue(identity.kind));
    const std::size_t i = std::hash<std::string_view>{}(identity.identifier);
    return h ^ (i + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}
