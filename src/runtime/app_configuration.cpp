/*
 * Works out identity names from a bundle's information dictionary, and update settings from the
 * environment and that dictionary. The identity lookups are chains of fallbacks in which a
 * missing, non-string or blank value passes to the next source. The daemon's names build on the
 * prefix, which in turn builds on the bundle identifier, so changing one key can rename what
 * depends on it. The overloads without a bundle pass FileBundleInfo::main() to the matching one.
 */
#include "runtime/app_configuration.h"

#include "core/text.h"

namespace voltaro {

namespace {

// Reads one information key through the virtual dictionary accessor.
const nlohmann::json* infoValue(const BundleInfo& bundle, std::string_view key) {
    // The result points into the bundle's dictionary, so nonBlankString copies the text out before
    // it is kept.
    const auto& info = bundle.infoDictionary();
    if (!info.is_object()) {
        return nullptr;
    }
    const auto it = info.find(std::string(key));
    return it == info.end() ? nullptr : &*it;
}

// The key's string value trimmed, when it is a string that is not blank.
std::optional<std::string> nonBlankString(const nlohmann::json* value) {
    // The type is tested first because get_ref throws when the value is not a string.
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    std::string trimmed = text::trimmed(value->get_ref<const std::string&>());
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return trimmed;
}

std::optional<std::string> mainBundleIdentifier(const BundleInfo& bundle) {
    return nonBlankString(infoValue(bundle, "CFBundleIdentifier"));
}

// Like infoValue, but for a dictionary the caller hands over, which may be null.
const nlohmann::json* bundleValue(const nlohmann::json* bundleInfo, std::string_view key) {
    if (bundleInfo == nullptr || !bundleInfo->is_object() || bundleInfo->empty()) {
        return nullptr;
    }
    const auto it = bundleInfo->find(std::string(key));
    return it == bundleInfo->end() ? nullptr : &*it;
}

// A variable that is set but empty gives a pointer to an empty string, not null. feedURL and
// publicEDKey rely on that difference to tell an override from no override.
const std::string* environmentValue(const std::map<std::string, std::string>& environment,
                                    std::string_view key) {
    const auto it = environment.find(std::string(key));
    return it == environment.end() ? nullptr : &it->second;
}

} // namespace

// With a blank prefix key and the identifier "org.example.app" the result is "org.example.app"; a
// prefix key of " org.example " gives "org.example".
std::string AppConfiguration::bundleIdentifierPrefix(const BundleInfo& bundle) {
    if (auto prefix = nonBlankString(infoValue(bundle, bundleIdentifierPrefixInfoKey))) {
        return *prefix;
    }
    if (auto identifier = mainBundleIdentifier(bundle)) {
        return *identifier;
    }
    return std::string(defaultBundleIdentifierPrefix);
}

std::string AppConfiguration::appBundleIdentifier(const BundleInfo& bundle) {
    if (auto identifier = mainBundleIdentifier(bundle)) {
        return *identifier;
    }
    return std::string(defaultBundleIdentifierPrefix);
}

std::string AppConfiguration::daemonBundleIdentifier(const BundleInfo& bundle) {
    if (auto label = nonBlankString(infoValue(bundle, daemonLabelInfoKey))) {
        return *label;
    }
    // Goes through the prefix and not the app's identifier, so the prefix key renames the daemon
    // too: "org.example" gives "org.example.metricsd".
    return bundleIdentifierPrefix(bundle) + ".metricsd";
}

std::string AppConfiguration::daemonPlistName(const BundleInfo& bundle) {
    return daemonBundleIdentifier(bundle) + ".plist";
}

const std::optional<Url>& AppConfiguration::Updates::defaultFeedURL() {
    // Static because the function returns a reference, which must outlive the call.
    static const std::optional<Url> none;
    return none;
}

std::optional<Url>
AppConfiguration::Updates::feedURL(const std::map<std::string, std::string>& environment,
                                   const nlohmann::json* bundleInfo) {
    if (const auto* value = environmentValue(environment, feedURLEnvironmentKey)) {
        if (auto url = Url::parse(*value)) {
            return url;
        }
        // Stopping here, without a look at the bundle, means that setting the variable to an
        // unparsable value switches the bundle's feed off.
        return defaultFeedURL();
    }
    const auto* value = bundleValue(bundleInfo, brisolFeedURLInfoKey);
    // A number, null or other type under the key counts as no feed; get_ref would throw on it.
    if (value != nullptr && value->is_string()) {
        if (auto url = Url::parse(value->get_ref<const std::string&>())) {
            return url;
        }
    }
    return defaultFeedURL();
}

std::optional<std::string>
AppConfiguration::Updates::publicEDKey(const std::map<std::string, std::string>& environment,
                                       const nlohmann::json* bundleInfo) {
    if (const auto* value = environmentValue(environment, publicEDKeyEnvironmentKey)) {
        std::string key = text::trimmed(*value);
        // A blank variable hides the bundle's key instead of falling back to it. Beyond that the
        // key's form is not checked here.
        if (key.empty()) {
            return std::nullopt;
        }
        return key;
    }
    return nonBlankString(bundleValue(bundleInfo, brisolPublicEDKeyInfoKey));
}

std::string AppConfiguration::bundleIdentifierPrefix() {
    return bundleIdentifierPrefix(FileBundleInfo::main());
}

std::string AppConfiguration::appBundleIdentifier() {
    return appBundleIdentifier(FileBundleInfo::main());
}

std::string AppConfiguration::daemonBundleIdentifier() {
    return daemonBundleIdentifier(FileBundleInfo::main());
}

std::string AppConfiguration::daemonPlistName() {
    return daemonPlistName(FileBundleInfo::main());
}

std::string AppConfiguration::Logging::subsystem() {
    return subsystem(FileBundleInfo::main());
}

std::string AppConfiguration::Logging::subsystem(const BundleInfo& bundle) {
    // Built on the prefix and not on the daemon's label, so a "VTRDaemonLabel" value leaves the
    // logging subsystem as it is.
    return AppConfiguration::bundleIdentifierPrefix(bundle) + ".runtime";
}

std::string BatteryServiceConstants::daemonServiceName(const BundleInfo& bundle) {
    return AppConfiguration::daemonBundleIdentifier(bundle);
}

std::string BatteryServiceConstants::daemonPlistName(const BundleInfo& bundle) {
    // Repeats the concatenation of AppConfiguration::daemonPlistName, so a change of suffix has to
    // be made in both places to keep the names equal.
    return AppConfiguration::daemonBundleIdentifier(bundle) + ".plist";
}

std::string BatteryServiceConstants::daemonServiceName() {
    return daemonServiceName(FileBundleInfo::main());
}

std::string BatteryServiceConstants::daemonPlistName() {
    return daemonPlistName(FileBundleInfo::main());
}

} // namespace voltaro
