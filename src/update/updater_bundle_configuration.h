#pragma once

#include <optional>
#include <string>

#include "core/url.h"
#include "platform/bundle_info.h"
#include "platform/environment.h"
#include "update/app_version.h"

namespace voltaro {

// Whether and from where the application updates itself. Absent means updating is disabled.
struct UpdaterBundleConfiguration {
    Url feedURL;
    // The update-signing public key exactly as read (not trimmed).
    std::string publicEDKey;
    AppVersion installedVersion;

    // Reads the environment first, then the bundle's information keys. Absent when the updater
    // is switched off ("VTR_DISABLE_DIRECT_DOWNLOAD_UPDATER" exactly "1"), or the feed URL, the
    // key, the short version or the build is missing, blank or (for the URL) does not parse.
    static std::optional<UpdaterBundleConfiguration> make(const BundleInfo& bundle,
                                                          const Environment& environment);

    friend bool operator==(const UpdaterBundleConfiguration&,
                           const UpdaterBundleConfiguration&) = default;
};

} // namespace voltaro
