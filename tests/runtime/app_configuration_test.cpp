/*
 * Pins the program's names and its update settings: fixed constants, identifiers derived from the
 * bundle's info, and the feed address and public key, for which the environment comes before the
 * bundle. One table of bundles runs through the app, daemon, logging and service names, so names
 * that have to agree are checked against the same input. The update tests pass the environment and
 * the info directly.
 */
#include "runtime/app_configuration.h"

#include <gtest/gtest.h>

namespace voltaro {
namespace {

using nlohmann::json;

TEST(AppConfigurationTest, ConstantsMatchTheProductTable) {
    EXPECT_EQ(AppConfiguration::appName, "Voltaro");
    EXPECT_EQ(AppConfiguration::dataDirectoryName, "Voltaro");
    EXPECT_EQ(AppConfiguration::defaultBundleIdentifierPrefix, "com.voltaro");
    EXPECT_EQ(ProductConfiguration::daemonName, "VoltaroDaemon");
    EXPECT_EQ(AppConfiguration::AppIcon::primaryFileName, "AppIcon.icns");
    // No feed is built in, so without an environment or bundle value there is none at all.
    EXPECT_FALSE(AppConfiguration::Updates::defaultFeedURL().has_value());
}

// One bundle and the names expected from it. The name field also becomes the suffix of the
// generated test, so it must be unique and hold only letters, digits and underscores.
struct IdentityCase {
    const char* name;
    json info;
    std::string prefix;
    std::string appIdentifier;
    std::string daemonIdentifier;
};

class IdentityTest : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(IdentityTest, DerivesNamesFromTheBundle) {
    const auto& c = GetParam();
    const StaticBundleInfo bundle(c.info);
    EXPECT_EQ(AppConfiguration::bundleIdentifierPrefix(bundle), c.prefix);
    EXPECT_EQ(AppConfiguration::appBundleIdentifier(bundle), c.appIdentifier);
    EXPECT_EQ(AppConfiguration::daemonBundleIdentifier(bundle), c.daemonIdentifier);
    EXPECT_EQ(AppConfiguration::daemonPlistName(bundle), c.daemonIdentifier + ".plist");
    EXPECT_EQ(AppConfiguration::Logging::subsystem(bundle), c.prefix + ".runtime");
    // The service constants must give the same daemon names as AppConfiguration, for example
    // "com.voltaro.metricsd" and "com.voltaro.metricsd.plist" for an empty bundle.
    EXPECT_EQ(BatteryServiceConstants::daemonServiceName(bundle), c.daemonIdentifier);
    EXPECT_EQ(BatteryServiceConstants::daemonPlistName(bundle), c.daemonIdentifier + ".plist");
}

// The prefix comes from VTRBundleIdentifierPrefix, then CFBundleIdentifier, then the default,
// skipping values that are blank or not strings. The app identifier ignores the prefix: with
// "org.p" alone it stays "com.voltaro". The daemon takes VTRDaemonLabel if that is not blank,
// otherwise the prefix plus ".metricsd", so "org.p" gives "org.p.metricsd".
INSTANTIATE_TEST_SUITE_P(
    Cases, IdentityTest,
    ::testing::Values(
        IdentityCase{"Empty", json::object(), "com.voltaro", "com.voltaro", "com.voltaro.metricsd"},
        IdentityCase{"TrimmedPrefix",
                     {{"VTRBundleIdentifierPrefix", " org.example\n"},
                      {"CFBundleIdentifier", "org.example.app"}},
                     "org.example",
                     "org.example.app",
                     "org.example.metricsd"},
        IdentityCase{"BlankPrefixFallsBackToIdentifier",
                     {{"VTRBundleIdentifierPrefix", " \t "}, {"CFBundleIdentifier", " id.x "}},
                     "id.x",
                     "id.x",
                     "id.x.metricsd"},
        IdentityCase{"NonStringPrefixCountsAsAbsent",
                     {{"VTRBundleIdentifierPrefix", 42}},
                     "com.voltaro",
                     "com.voltaro",
                     "com.voltaro.metricsd"},
        IdentityCase{"BlankIdentifierIgnored",
                     {{"CFBundleIdentifier", "  "}},
                     "com.voltaro",
                     "com.voltaro",
                     "com.voltaro.metricsd"},
        IdentityCase{"DaemonLabelWinsTrimmed",
                     {{"VTRBundleIdentifierPrefix", "org.p"}, {"VTRDaemonLabel", " my.label\n"}},
                     "org.p",
                     "com.voltaro",
                     "my.label"},
        IdentityCase{"BlankDaemonLabelFallsThrough",
                     {{"VTRBundleIdentifierPrefix", "org.p"}, {"VTRDaemonLabel", " "}},
                     "org.p",
                     "com.voltaro",
                     "org.p.metricsd"},
        IdentityCase{"InfoNotAnObject", json::array({1, 2}), "com.voltaro", "com.voltaro",
                     "com.voltaro.metricsd"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdatesConfigurationTest, FeedURLPrefersThePresentEnvironmentValue) {
    const json info = {{"BRFeedURL", "https://example.org/feed.xml"}};
    using U = AppConfiguration::Updates;

    auto url = U::feedURL({}, &info);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->toString(), "https://example.org/feed.xml");

    // Both sources hold a valid address here, and the environment wins.
    url = U::feedURL({{"VTR_UPDATE_FEED_URL", "https://env.example/f"}}, &info);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host, "env.example");

    // Present but not a URL: no feed, and the bundle is not consulted.
    EXPECT_FALSE(U::feedURL({{"VTR_UPDATE_FEED_URL", "not a url"}}, &info));
    EXPECT_FALSE(U::feedURL({{"VTR_UPDATE_FEED_URL", ""}}, &info));
    // Parsed untrimmed: surrounding blanks make it unparsable.
    EXPECT_FALSE(U::feedURL({{"VTR_UPDATE_FEED_URL", " https://env.example/f "}}, nullptr));
    // The bundle's value is not trimmed either: one leading blank is enough to lose the feed.
    const json blanks = {{"BRFeedURL", " https://example.org/feed.xml"}};
    EXPECT_FALSE(U::feedURL({}, &blanks));

    // Other variables do not hide the bundle value.
    EXPECT_TRUE(U::feedURL({{"HOME", "/root"}}, &info));
    // A value that is not a string counts as no feed rather than raising a JSON type error.
    const json wrongType = {{"BRFeedURL", 3}};
    EXPECT_FALSE(U::feedURL({}, &wrongType));
    EXPECT_FALSE(U::feedURL({}, nullptr));
}

TEST(UpdatesConfigurationTest, PublicKeyIsTrimmedAndBlankMeansNone) {
    const json info = {{"BRPublicEDKey", "  plistKey= \n"}};
    using U = AppConfiguration::Updates;

    // Unlike the feed address, the key is trimmed, so "  plistKey= \n" gives "plistKey=" with its
    // own "=" kept.
    EXPECT_EQ(U::publicEDKey({}, &info), "plistKey=");
    EXPECT_EQ(U::publicEDKey({{"VTR_BRISOL_PUBLIC_ED_KEY", " envKey "}}, &info), "envKey");
    // A blank environment key still hides the bundle's usable one. This differs from a blank
    // VTRDaemonLabel, which falls through to the next source.
    EXPECT_FALSE(U::publicEDKey({{"VTR_BRISOL_PUBLIC_ED_KEY", "  "}}, &info));
    const json blank = {{"BRPublicEDKey", "\t"}};
    EXPECT_FALSE(U::publicEDKey({}, &blank));
    const json wrongType = {{"BRPublicEDKey", true}};
    EXPECT_FALSE(U::publicEDKey({}, &wrongType));
    // A null info pointer is allowed and means that there is no bundle value to fall back on.
    EXPECT_FALSE(U::publicEDKey({}, nullptr));
}

} // namespace
} // namespace voltaro
