#include "ui/components/helper_notice_texts.h"

namespace voltaro {

namespace {

constexpr const char* kWhatItAdds = "the energy counters of every process, Low Power Mode and "
                                    "ending other users' processes";

} // namespace

HelperNoticeTexts helperNoticeTexts(bool restartRequired, bool userIsAdministrator) {
    if (!userIsAdministrator) {
        return {"Helper For Administrators",
                std::string("Readings work without it. An administrator can install the "
                            "helper; it serves administrators only and adds ") +
                    kWhatItAdds + ".",
                ""};
    }
    if (restartRequired) {
        return {"Restart The App", "Run the install commands as root. Then restart the app.",
                "Restart App"};
    }
    return {"Install The Helper",
            std::string("Readings work without it. Installed as root, it adds ") + kWhatItAdds +
                ".",
            "Install"};
}

} // namespace voltaro
