/*
 * Pins the exact wording updateReportText gives for an UpdateCheckReport, as whole strings, so
 * line breaks and the closing full stop count too. A table varies the download address inside an
 * otherwise fixed item and feeds each one through an updateAvailable report. A failed report,
 * which carries an error description in place of an update, is checked last.
 */
#include "ui/shell/update_report_text.h"

#include <gtest/gtest.h>

namespace voltaro {
namespace {

AppcastItem release(std::optional<std::string> download) {
    return AppcastItem(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                       download ? Url::parse(*download) : std::nullopt, std::nullopt, std::nullopt,
                       AppVersion("2.1", "210"), std::nullopt, std::nullopt, std::nullopt,
                       std::nullopt, std::nullopt, false, false);
}

// What the dialog says: a download link only where it is https, since a plain http link could
// be anyone's on the way.
TEST(UpdateReportTextTest, ADownloadLinkIsShownOnlyWhenItIsHttps) {
    const struct {
        std::optional<std::string> download;
        std::string expected;
    } cases[] = {
        {"https://voltaro.example/Voltaro-2.1.tar.gz",
         "A new version of Voltaro is available: 2.1\n\nDownload it from "
         "https://voltaro.example/Voltaro-2.1.tar.gz."},
        {"http://voltaro.example/Voltaro-2.1.tar.gz",
         "A new version of Voltaro is available: 2.1."},
        {"ftp://voltaro.example/Voltaro-2.1.tar.gz", "A new version of Voltaro is available: 2.1."},
        {std::nullopt, "A new version of Voltaro is available: 2.1."},
    };
    for (const auto& c : cases) {
        UpdateCheckReport report;
        report.outcome = UpdateCheckReport::Outcome::updateAvailable;
        report.userInitiated = true;
        // The text takes 2.1 from the item; neither 2.0 nor the second strings, 210 and 200,
        // appear in an expected text.
        report.update = AvailableAppUpdate{release(c.download), AppVersion("2.0", "200")};
        EXPECT_EQ(updateReportText(report), c.expected) << c.download.value_or("none");
    }
    UpdateCheckReport failed;
    failed.outcome = UpdateCheckReport::Outcome::failed;
    // The description already ends in a full stop, and the expected text has just that one.
    failed.errorDescription = "The update feed could not be loaded: time-out.";
    EXPECT_EQ(updateReportText(failed),
              "Unable to check for updates: The update feed could not be loaded: time-out.");
}

} // namespace
} // namespace voltaro
