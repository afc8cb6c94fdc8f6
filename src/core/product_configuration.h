/*
 * Holds the names as compile-time string constants, so users need only this header and no start-up
 * work.
 */
#pragma once

#include <string_view>

namespace voltaro {

// The product table: fixed names of this one product.
struct ProductConfiguration {
    // No object can be made; names are read through the type, as in ProductConfiguration::appName.
    ProductConfiguration() = delete;

    static constexpr std::string_view appName = "Voltaro";
    static constexpr std::string_view bundleName = "Voltaro";
    static constexpr std::string_view executableName = "Voltaro";
    static constexpr std::string_view bundleIdentifierPrefix = "com.voltaro";
    static constexpr std::string_view dataDirectoryName = "Voltaro";
    static constexpr std::string_view daemonName = "VoltaroDaemon";
    static constexpr std::string_view releaseArtifactName = "Voltaro";
    static constexpr std::string_view websiteSlug = "voltaro";
};

} // namespace voltaro
