/*
 * Sends messages to syslog(3). The type maps to one priority that both the mask check and the
 * write use, so isEnabled answers for the level write will send. write does not look at the mask
 * itself; SystemLogger asks isEnabled before calling it.
 */
#include "platform/system_log.h"

#include <fmt/format.h>
#include <syslog.h>

namespace voltaro {

SyslogSystemLog& SyslogSystemLog::shared() {
    static SyslogSystemLog log;
    return log;
}

int SyslogSystemLog::priority(SystemLogType type) {
    switch (type) {
    case SystemLogType::debug:
        return LOG_DEBUG;
    case SystemLogType::info:
        return LOG_INFO;
    case SystemLogType::notice:
        return LOG_NOTICE;
    case SystemLogType::error:
        return LOG_ERR;
    case SystemLogType::fault:
        return LOG_CRIT;
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return LOG_NOTICE;
}

std::string SyslogSystemLog::formatMessage(std::string_view subsystem, std::string_view category,
                                           std::string_view message) {
    return fmt::format("[{}] [{}] {}", subsystem, category, message);
}

bool SyslogSystemLog::isEnabled(SystemLogType type) const {
    // setlogmask(0) reads the mask without changing it.
    return (setlogmask(0) & LOG_MASK(priority(type))) != 0;
}

void SyslogSystemLog::write(std::string_view subsystem, std::string_view category,
                            SystemLogType type, std::string_view message) {
    // Built as a std::string because %s needs a terminating NUL, which a string_view does not
    // promise.
    const std::string text = formatMessage(subsystem, category, message);
    syslog(LOG_USER | priority(type), "%s", text.c_str());
}

} // namespace voltaro
