#include "update/updater_bundle_configuration.h"

#include "core/text.h"
#include "runtime/app_configuration.h"

namespace voltaro {

namespace {

std::optional<std::string> stringValue(const BundleInfo& bundle, std::string_view key) {
    const auto value = bundle.value(std::string(key));
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

} // namespace

std::optional<UpdaterBundleConfiguration>
UpdaterBundleConfiguration::make(const BundleInfo& bundle, const Environment& environment) {
    using Keys = AppConfiguration::Updates;
    const auto variables = environment.all();
    const auto variable = [&](std::string_view name) -> std::optional<std::string> {
        const auto found = variables.find(std::string(name));
        return found == variables.end() ? std::nullopt : std::optional(found->second);
    };

    // Exactly "1": no trimming, no truthy words.
    if (variable(Keys::disableUpdaterEnvironmentKey) == "1") {
        return std::nullopt;
    }
    // A present variable decides alone, even when its value is unusable.
    const auto feedURL = Keys::feedURL(variables, &bundle.infoDictionary());
    // The key is kept as written; only its trimmed form decides whether it is blank.
    auto key = variable(Keys::publicEDKeyEnvironmentKey);
    if (!key) {
        key = stringValue(bundle, Keys::brisolPublicEDKeyInfoKey);
    }
    const auto shortVersion = stringValue(bundle, "CFBundleShortVersionString");
    const auto build = stringValue(bundle, "CFBundleVersion");
    if (!feedURL || !key || text::isBlank(*key) || !shortVersion || !build) {
        return std::nullopt;
    }
    return UpdaterBundleConfiguration{*feedURL, *key, AppVersion(*shortVersion, *build)};
}

} // namespace voltaro
