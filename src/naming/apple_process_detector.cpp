#include "naming/apple_process_detector.h"

#include <algorithm>

#include "naming/name_text.h"

namespace voltaro::AppleProcessDetector {
namespace {

constexpr std::string_view kApplePrefix = "com.apple.";

// System daemons, desktop-session services and kernel threads, by the name of their
// executable (or, for a process whose executable cannot be read, its command name).
// clang-format off
constexpr std::string_view kSystemProcessNameList[] = {
    // init, services and daemons
    "systemd", "init", "(sd-pam)", "journald", "udevd", "dbus", "dbus-daemon", "dbus-broker",
    "dbus-broker-launch", "dbus-launch", "polkitd", "networkmanager", "nm-dispatcher",
    "modemmanager", "wpa_supplicant", "iwd", "dhclient", "dhcpcd", "avahi-daemon", "cron",
    "crond", "anacron", "atd", "sshd", "rsyslogd", "syslogd", "syslog-ng", "auditd", "acpid",
    "irqbalance", "thermald", "upowerd", "udisksd", "accounts-daemon", "rtkit-daemon", "colord",
    "cupsd", "cups-browsed", "bluetoothd", "power-profiles-daemon", "switcheroo-control", "fwupd",
    "snapd", "packagekitd", "chronyd", "ntpd", "agetty", "login",
    // display servers, sound and desktop sessions
    "xorg", "xwayland", "wireplumber", "pulseaudio", "gdm", "gdm3", "lightdm", "sddm",
    "gnome-shell", "gnome-session-binary", "gnome-keyring-daemon", "dconf-service",
    "tracker-miner-fs-3", "nm-applet", "mutter", "plasmashell", "kded5", "kded6", "ksmserver",
    "kglobalaccel5", "kactivitymanagerd", "baloo_file", "xfwm4", "xfce4-session", "xfce4-panel",
    "xfsettingsd", "xfdesktop",
    // kernel threads
    "kthreadd", "khugepaged", "ksmd", "kauditd", "kdevtmpfs", "oom_reaper", "khungtaskd",
    "writeback", "kblockd", "kintegrityd", "kthrotld", "netns", "mm_percpu_wq", "ipv6_addrconf",
    "kstrp", "cryptd", "zswap-shrink", "ata_sff", "edac-poller", "devfreq_wq", "watchdogd",
    "blkcg_punt_bio", "tpm_dev_wq", "acpi_thermal_pm", "inet_frag_wq", "pool_workqueue_release",
    "psimon", "hwrng", "kaluad", "kmpath_rdacd", "nvme-wq", "nvme-reset-wq", "nvme-delete-wq",
    "charger_manager",
};

// Families of the same: every name that begins so.
constexpr std::string_view kSystemProcessNamePrefixes[] = {
    "systemd-", "gsd-", "kwin_", "gdm-", "xdg-desktop-portal", "gvfsd", "ibus-", "polkit",
    "at-spi", "pipewire",
    // kernel threads, most of them one per processor or device ("kworker/0:1H")
    "kworker/", "ksoftirqd/", "migration/", "cpuhp/", "idle_inject/", "irq/", "jbd2/",
    "watchdog/", "rcu_", "kswapd", "kcompactd", "scsi_eh_", "scsi_tmf_",
};
// clang-format on

// The kernel keeps a command name of at most this many bytes; a longer name arrives cut.
constexpr std::size_t kCommandNameLength = 15;

std::string spacesToUnderscores(std::string s) {
    std::replace(s.begin(), s.end(), ' ', '_');
    return s;
}

bool isSystemName(std::string_view key, bool mayBeCut) {
    const auto& names = systemProcessNames();
    if (names.contains(std::string(key))) {
        return true;
    }
    for (const auto prefix : kSystemProcessNamePrefixes) {
        if (key.starts_with(prefix)) {
            return true;
        }
    }
    // A command name cut at the kernel's limit stands for every name that begins with it.
    if (mayBeCut && key.size() == kCommandNameLength) {
        for (const auto name : kSystemProcessNameList) {
            if (name.starts_with(key)) {
                return true;
            }
        }
        for (const auto prefix : kSystemProcessNamePrefixes) {
            if (prefix.starts_with(key)) {
                return true;
            }
        }
    }
    return false;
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
                          std::string_view displayName, bool applicationUnit) {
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
    const bool absolute = nametext::isAbsolute(name);
    if (absolute && !applicationUnit) {
        for (const auto prefix : systemPathPrefixes) {
            if (lowerName.starts_with(prefix)) {
                return true;
            }
        }
    }
    // A name that is not a path is the kernel's command name, which for kernel threads holds a
    // "/" ("kworker/0:1"): the whole name is the key then, not what follows the "/".
    const bool commandName = !absolute;
    if (commandName && isSystemName(spacesToUnderscores(lowerName), true)) {
        return true;
    }
    if (isSystemName(spacesToUnderscores(leaf), commandName)) {
        return true;
    }
    return isSystemName(spacesToUnderscores(lowerDisplay), commandName);
}

} // namespace voltaro::AppleProcessDetector
