/*
 * Joins name and bundle identifier into one lower-cased text and searches it for each fragment.
 */
#include "naming/tracker_process.h"

#include "naming/name_text.h"

namespace voltaro {

bool isTrackerProcess(std::string_view name, const std::optional<std::string>& bundleID,
                      std::string_view lowercasedPrefix) {
    std::string text(name);
    // The space keeps a fragment from forming across the join: "volt" followed by "aro" does not
    // match.
    text += ' ';
    if (bundleID) {
        text += *bundleID;
    }
    text = nametext::lowercased(text);
    return text.find("voltaro") != std::string::npos ||
           text.find("joulestatd") != std::string::npos ||
           (!lowercasedPrefix.empty() && text.find(lowercasedPrefix) != std::string::npos);
}

} // namespace voltaro
