#include "ui/components/helper_notice_texts.h"

namespace voltaro {

namespace {

constexpr const char* kWithoutCounters =
    "The battery and the total power are measured, but not each process's: that needs the "
    "energy counters, which this kernel lets only root read.";

} // namespace

HelperNoticeTexts helperNoticeTexts(bool restartRequired, bool userIsAdministrator,
                                    bool countersReadable) {
    if (!userIsAdministrator) {
        if (!countersReadable) {
            return {"Helper For Administrators",
                    std::string(kWithoutCounters) +
                        " The helper reads them, but it serves administrators only.",
                    ""};
        }
        return {"Helper For Administrators",
                "Readings work without it. An administrator can install the helper; it serves "
                "administrators only and adds Low Power Mode and ending other users' processes.",
                ""};
    }
    if (restartRequired) {
        return {"Restart The App", "Run the install commands as root. Then restart the app.",
                "Restart App"};
    }
    if (!countersReadable) {
        return {"Install The Helper",
                std::string(kWithoutCounters) +
                    " Installed as root, the helper reads them for you, and adds Low Power Mode "
                    "and ending other users' processes.",
                "Install"};
    }
    return {"Install The Helper",
            "Readings work without it. Installed as root, it adds Low Power Mode and ending other "
            "users' processes.",
            "Install"};
}

} // namespace voltaro
