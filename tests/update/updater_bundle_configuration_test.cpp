/*
 * Checks how an updater configuration is put together from a bundle's JSON values and environment
 * variables, and which inputs give no configuration. Tests go through one helper that starts from
 * a valid bundle, so a refusal can be put down to the single value the test changed. Feed and key
 * may come from either source, with the environment going first, while versions are read from the
 * bundle.
 */
#include "update/updater_bundle_configuration.h"

#include <gtest/gtest.h>

namespace voltaro {
namespace {

// The short version carries a leading space and a newline so that the first test shows trimming: "
// 1.2\n" must come out as "1.2".
const nlohmann::json kBundle = {{"BRFeedURL", "https://example.com/appcast.xml"},
                                {"BRPublicEDKey", "bundle-key="},
                                {"CFBundleShortVersionString", " 1.2\n"},
                                {"CFBundleVersion", "120"}};

std::optional<UpdaterBundleConfiguration>
make(const std::map<std::string, std::string>& environment,
     const nlohmann::json& bundle = kBundle) {
    return UpdaterBundleConfiguration::make(StaticBundleInfo(bundle), MapEnvironment(environment));
}

// Works on a copy, so the shared bundle stays intact. A null value removes the key instead of
// storing a JSON null, which lets callers test a missing entry.
nlohmann::json bundleWith(const std::string& key, const nlohmann::json& value) {
    auto bundle = kBundle;
    if (value.is_null()) {
        bundle.erase(key);
    } else {
        bundle[key] = value;
    }
    return bundle;
}

TEST(UpdaterBundleConfigurationTest, FromTheBundle) {
    const auto configuration = make({});
    ASSERT_TRUE(configuration);
    EXPECT_EQ(configuration->feedURL, Url::parse("https://example.com/appcast.xml"));
    EXPECT_EQ(configuration->publicEDKey, "bundle-key=");
    EXPECT_EQ(configuration->installedVersion, AppVersion("1.2", "120"));
    EXPECT_EQ(configuration->installedVersion.shortVersionString, "1.2");
}

TEST(UpdaterBundleConfigurationTest, DisableSwitchIsExactlyOne) {
    EXPECT_FALSE(make({{"VTR_DISABLE_DIRECT_DOWNLOAD_UPDATER", "1"}}));
    // Near misses of "1" leave the updater on: the value is neither trimmed nor read as a general
    // truth value.
    for (const char* value : {"true", "yes", "01", " 1", "1 ", ""}) {
        EXPECT_TRUE(make({{"VTR_DISABLE_DIRECT_DOWNLOAD_UPDATER", value}})) << '"' << value << '"';
    }
}

TEST(UpdaterBundleConfigurationTest, EnvironmentDecidesTheFeedAlone) {
    const auto overridden = make({{"VTR_UPDATE_FEED_URL", "https://mirror.example.org/feed.xml"}});
    ASSERT_TRUE(overridden);
    EXPECT_EQ(overridden->feedURL.toString(), "https://mirror.example.org/feed.xml");
    // No fall-back to the bundle once the variable is present.
    for (const char* value : {"", "   ", "not a url", " https://mirror.example.org/feed.xml"}) {
        EXPECT_FALSE(make({{"VTR_UPDATE_FEED_URL", value}})) << '"' << value << '"';
    }
    EXPECT_FALSE(make({}, bundleWith("BRFeedURL", nullptr)));
    EXPECT_FALSE(make({}, bundleWith("BRFeedURL", 42)));
    // A relative reference is a string but not a usable feed URL, so it is refused like a missing
    // or numeric value.
    EXPECT_FALSE(make({}, bundleWith("BRFeedURL", "feed.xml")));
}

TEST(UpdaterBundleConfigurationTest, KeyIsKeptAsWrittenButMustNotBeBlank) {
    EXPECT_EQ(make({{"VTR_BRISOL_PUBLIC_ED_KEY", "  env-key \n"}})->publicEDKey, "  env-key \n");
    // Blankness is judged as if trimmed, although an accepted key keeps its surrounding
    // whitespace.
    EXPECT_FALSE(make({{"VTR_BRISOL_PUBLIC_ED_KEY", " \t"}}));
    EXPECT_FALSE(make({{"VTR_BRISOL_PUBLIC_ED_KEY", ""}}));
    EXPECT_FALSE(make({}, bundleWith("BRPublicEDKey", nullptr)));
    EXPECT_FALSE(make({}, bundleWith("BRPublicEDKey", true)));
    EXPECT_FALSE(make({}, bundleWith("BRPublicEDKey", "  ")));
}

TEST(UpdaterBundleConfigurationTest, VersionsComeOnlyFromTheBundleAsStrings) {
    EXPECT_FALSE(make({}, bundleWith("CFBundleShortVersionString", nullptr)));
    EXPECT_FALSE(make({}, bundleWith("CFBundleShortVersionString", 1.2)));
    EXPECT_FALSE(make({}, bundleWith("CFBundleVersion", nullptr)));
    // The number 120 would print just like the valid string "120", yet it is refused because
    // nothing is converted.
    EXPECT_FALSE(make({}, bundleWith("CFBundleVersion", 120)));
    EXPECT_FALSE(make({{"CFBundleVersion", "120"}}, bundleWith("CFBundleVersion", nullptr)));
    // Blank versions are accepted, trimmed to empty.
    EXPECT_EQ(make({}, bundleWith("CFBundleVersion", "  "))->installedVersion,
              AppVersion("1.2", ""));
}

TEST(UpdaterBundleConfigurationTest, Equality) {
    const auto a = make({});
    EXPECT_EQ(a, make({}));
    // One trailing space is enough to make two configurations differ, because the key is compared
    // as written.
    EXPECT_NE(a, make({{"VTR_BRISOL_PUBLIC_ED_KEY", "bundle-key= "}}));
    EXPECT_NE(a, make({{"VTR_UPDATE_FEED_URL", "https://example.com/appcast.xml?"}}));
}

} // namespace
} // namespace voltaro
