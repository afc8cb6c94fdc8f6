/*
 * Turns a check's outcome into one plain text, adding the version and the download link only when
 * the report carries them.
 */
#include "ui/shell/update_report_text.h"

namespace voltaro {

std::string updateReportText(const UpdateCheckReport& report) {
    switch (report.outcome) {
    case UpdateCheckReport::Outcome::updateAvailable: {
        std::string text = "A new version of Voltaro is available";
        // Without an update the sentence simply closes after "available".
        if (report.update) {
            text += ": " + report.update->item.version.shortVersionString;
            const auto& download = report.update->item.downloadURL;
            if (download && download->scheme == "https") {
                text += "\n\nDownload it from " + download->toString();
            }
        }
        return text + ".";
    }
    case UpdateCheckReport::Outcome::upToDate:
        return "Voltaro is up to date.";
    case UpdateCheckReport::Outcome::failed:
        return "Unable to check for updates: " + report.errorDescription;
    }
    // Reached only by a value outside the three enumerators.
    return {};
}

} // namespace voltaro
