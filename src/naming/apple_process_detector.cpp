#include "naming/apple_process_detector.h"

#include <algorithm>

#include "naming/name_text.h"

namespace voltaro::AppleProcessDetector {
namespace {

constexpr std::string_view kApplePrefix = "com.apple.";

// clang-format off
constexpr std::string_view kSystemProcessNameList[] = {
    "airportd", "analyticsd", "apfsd", "appleeventsd", "appstoreagent", "aborttransactiond",
    "appleaborttransactiond", "authd", "autofsd", "biomed", "biomesyncd", "bluetoothd", "cfprefsd",
    "cloudd", "configd", "contactsd", "contextstored", "coreaudiod", "corebrightnessd", "coreduetd",
    "corespeechd", "corespotlightd", "coreservicesd", "coresymbolicationd", "ctkd", "dasd",
    "deleted", "diagnosticd", "diskmanagementd", "diskarbitrationd", "distnoted", "dprivacyd",
    "extensionkitservice", "familycontrolsd", "filecoordinationd", "fileproviderd", "fseventsd",
    "ftp", "geod", "gpumemd", "hidd", "homed", "iconservicesagent", "imagent",
    "imautomatichistorydeletionagent", "ilookupassistant", "installd", "ioreportmemoryblame",
    "kernel_task", "kernelmanagerd", "keybagd", "knowledge-agent", "knowledgeconstructiond",
    "launchd", "locationd", "logd", "lsd", "mds", "mds_stores", "mdworker", "mdworker_shared",
    "mdworker shared", "mediaanalysisd", "mediaremoted", "mediaserverd", "mobileassetd",
    "mtlcompilerservice", "natural language service", "nearbyd", "nehelper", "nesessionmanager",
    "networkserviceproxy", "nfcd", "notifyd", "nsurlsessiond", "opendirectoryd", "ospredictiond",
    "pasted", "pboard", "pelofd", "photolibraryd", "powerd", "rapportd", "remindd", "remoted",
    "revisiond", "routined", "runningboardd", "sandboxd", "searchpartyd", "securityd",
    "seserviced", "sharingd", "siriknowledged", "smd", "softwareupdated", "spotlight",
    "storekitd", "suggestd", "symptomsd", "sysextd", "syslogd", "sysmond", "systemstats",
    "systemsoundserverd", "timed", "thermalmonitord", "translationd", "triald", "trustd", "usbd",
    "useractivityd", "usernoted", "warmd", "watchdogd", "weatherd", "wifid", "windowmanager",
    "windowserver", "xartstorageremoted", "xpcroleaccountd", "axvisualssupportagent",
    "axvisualsupportagent", "accessibilityvizsuport", "assistantd", "coreservicesuiagent", "dock",
    "finder", "notificationcenterui", "sharedfilelistd", "systemuiserver", "talagent",
    "universalcontrol", "userinputconditioning", "viewbridgeauxiliary", "calculatorwidget",
    "calendarwidgetextension", "chronod", "clockwidget", "extensionkit_service",
    "findmywidgetitems", "findmywidgetpeople", "homeenergywidgetsextension", "homewidget",
    "intelligencewidget", "newswidget", "photosrelivewidget", "podcastswidget",
    "reminderswidgetextension", "shortcutswidgetextension", "stockswidget", "tipswidget",
    "tipswidgetextension", "voicememossettingswidgetextension", "weatherwidget",
    "widgetkit_simulator", "worldclockwidget", "awdd", "commcenter", "identityservicesd",
    "mddiscoveryrestrictionsserviceworker", "networkd", "parsec", "parsecd", "relatived",
    "spindump", "socketfilterfw", "wirelessproxd", "coreauthd", "endpointsecurityd",
    "keychainprecache", "ocspd", "securityagent", "secinitd", "sectaskd", "bird", "callservicesd",
    "cameracaptureagent", "calaccessd", "containermanagerd", "icloudaccountd",
    "icloudnotificationagent", "photoanalysisd", "pkd", "swcd", "tccd", "aneservicesd",
    "userfs_agent",
};
// clang-format on

std::string spacesToUnderscores(std::string s) {
    std::replace(s.begin(), s.end(), ' ', '_');
    return s;
}

} // namespace

const std::unordered_set<std::string>& systemProcessNames() {
    static const std::unordered_set<std::string> names = [] {
        std::unordered_set<std::string> set;
        set.reserve(std::size(kSystemProcessNameList));
        for (const auto name : kSystemProcessNameList) {
            set.insert(spacesToUnderscores(std::string(name)));
        }
        return set;
    }();
    return names;
}

bool isAppleSystemProcess(std::string_view name, const std::optional<std::string>& bundleID,
                          std::string_view displayName) {
    if (bundleID && nametext::lowercased(*bundleID).starts_with(kApplePrefix)) {
        return true;
    }
    const std::string lowerName = nametext::lowercased(name);
    if (lowerName.find(kApplePrefix) != std::string::npos) {
        return true;
    }
    const std::string lowerDisplay = nametext::lowercased(displayName);
    if (lowerDisplay.starts_with(kApplePrefix)) {
        return true;
    }
    const std::string leaf(nametext::lastPathComponent(lowerName));
    if (leaf.starts_with(kApplePrefix)) {
        return true;
    }
    if (nametext::isAbsolute(name)) {
        static const auto lowerPrefixes = [] {
            std::array<std::string, systemPathPrefixes.size()> out;
            for (std::size_t i = 0; i < out.size(); ++i) {
                out[i] = nametext::lowercased(systemPathPrefixes[i]);
            }
            return out;
        }();
        for (const auto& prefix : lowerPrefixes) {
            if (lowerName.starts_with(prefix)) {
                return true;
            }
        }
    }
    const auto& names = systemProcessNames();
    if (names.contains(spacesToUnderscores(leaf))) {
        return true;
    }
    return names.contains(spacesToUnderscores(lowerDisplay));
}

} // namespace voltaro::AppleProcessDetector
