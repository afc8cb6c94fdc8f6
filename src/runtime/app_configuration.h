#pragma once

#include "core/product_configuration.h"
#include "core/url.h"
#include "platform/bundle_info.h"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace voltaro {

// Identity values and configuration lookups shared by the application and the helper.
//
// The lookups take the bundle explicitly; the overloads without one read the running program's
// own bundle. Nothing is cached: every call reads the bundle again.
struct AppConfiguration {
    AppConfiguration() = delete;

    static constexpr std::string_view appName = ProductConfiguration::appName;
    static constexpr std::string_view dataDirectoryName = ProductConfiguration::dataDirectoryName;
    static constexpr std::string_view defaultBundleIdentifierPrefix =
        ProductConfiguration::bundleIdentifierPrefix;
    static constexpr std::string_view bundleIdentifierPrefixInfoKey = "VTRBundleIdentifierPrefix";
    static constexpr std::string_view daemonLabelInfoKey = "VTRDaemonLabel";

    // The information key's trimmed string, else the bundle identifier trimmed, else
    // "com.voltaro".
    static std::string bundleIdentifierPrefix(const BundleInfo& bundle);
    // The bundle identifier trimmed, else "com.voltaro".
    static std::string appBundleIdentifier(const BundleInfo& bundle);
    // The "VTRDaemonLabel" value trimmed, else the prefix followed by ".metricsd".
    static std::string daemonBundleIdentifier(const BundleInfo& bundle);
    static std::string daemonPlistName(const BundleInfo& bundle);

    static std::string bundleIdentifierPrefix();
    static std::string appBundleIdentifier();
    static std::string daemonBundleIdentifier();
    static std::string daemonPlistName();

    struct AppIcon {
        AppIcon() = delete;

        static constexpr std::string_view primaryResourceName = "AppIcon";
        static constexpr std::string_view primaryResourceExtension = "icns";
        static constexpr std::string_view fallbackResourceName = "voltaro-icon";
        static constexpr std::string_view fallbackResourceExtension = "png";
        static constexpr std::string_view primaryFileName = "AppIcon.icns";
    };

    struct Updates {
        Updates() = delete;

        static constexpr std::string_view brisolFeedURLInfoKey = "BRFeedURL";
        static constexpr std::string_view brisolPublicEDKeyInfoKey = "BRPublicEDKey";
        static constexpr std::string_view feedURLEnvironmentKey = "VTR_UPDATE_FEED_URL";
        static constexpr std::string_view publicEDKeyEnvironmentKey = "VTR_BRISOL_PUBLIC_ED_KEY";
        static constexpr std::string_view disableUpdaterEnvironmentKey =
            "VTR_DISABLE_DIRECT_DOWNLOAD_UPDATER";

        // The program has no built-in feed.
        static const std::optional<Url>& defaultFeedURL();

        // The environment value, parsed untrimmed, when the variable is present (an unparsable
        // value gives no feed and the bundle is not consulted); else the bundle's "BRFeedURL"
        // string when it parses; else no feed.
        static std::optional<Url> feedURL(const std::map<std::string, std::string>& environment,
                                          const nlohmann::json* bundleInfo);
        // Like feedURL, but trimmed and without parsing; a blank value gives no key.
        static std::optional<std::string>
        publicEDKey(const std::map<std::string, std::string>& environment,
                    const nlohmann::json* bundleInfo);
    };

    struct Logging {
        Logging() = delete;

        static constexpr std::string_view logLevelInfoKey = "VTR_LOG_LEVEL";

        // The bundle-identifier prefix followed by ".runtime".
        static std::string subsystem(const BundleInfo& bundle);
        static std::string subsystem();
    };
};

// The helper's names as the installer sees them.
struct BatteryServiceConstants {
    BatteryServiceConstants() = delete;

    static std::string daemonServiceName(const BundleInfo& bundle);
    static std::string daemonPlistName(const BundleInfo& bundle);

    static std::string daemonServiceName();
    static std::string daemonPlistName();
};

} // namespace voltaro
