#pragma once

#include "update/updater_engine.h"

#include <string>

namespace voltaro {

// What the update dialog says for a check the user asked for. A download link is given only
// when it is https: a plain http link from the feed could be anyone's.
std::string updateReportText(const UpdateCheckReport& report);

} // namespace voltaro
