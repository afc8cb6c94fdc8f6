#pragma once

#include <string>
#include <string_view>

namespace voltaro {

// The kind of one system-log message, from least to most severe.
enum class SystemLogType { debug, info, notice, error, fault };

// The machine's system log: one message under a subsystem and a category. The interface is
// header-only so that lower libraries can be handed a log without linking this one.
class SystemLog {
public:
    virtual ~SystemLog() = default;
    // Whether messages of `type` are recorded at all (so callers can skip building them).
    virtual bool isEnabled(SystemLogType type) const = 0;
    virtual void write(std::string_view subsystem, std::string_view category, SystemLogType type,
                       std::string_view message) = 0;
};

// syslog(3). The message is passed as data ("%s"), never as a format; the subsystem and category
// lead it in brackets because syslog has no fields for them.
class SyslogSystemLog final : public SystemLog {
public:
    static SyslogSystemLog& shared();

    bool isEnabled(SystemLogType type) const override;
    void write(std::string_view subsystem, std::string_view category, SystemLogType type,
               std::string_view message) override;

    // The syslog priority of a type.
    static int priority(SystemLogType type);
    // The text handed to syslog: "[subsystem] [category] message".
    static std::string formatMessage(std::string_view subsystem, std::string_view category,
                                     std::string_view message);
};

// One subsystem and category bound together, like a logger object.
class SystemLogger {
public:
    SystemLogger(std::string subsystem, std::string category, SystemLog& log)
        : subsystem_(std::move(subsystem)), category_(std::move(category)), log_(&log) {}

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }
    bool isEnabled(SystemLogType type) const { return log_->isEnabled(type); }
    // Writes the message when its type is enabled.
    void log(SystemLogType type, std::string_view message) const {
        if (log_->isEnabled(type)) {
            log_->write(subsystem_, category_, type, message);
        }
    }

private:
    std::string subsystem_;
    std::string category_;
    SystemLog* log_;
};

} // namespace voltaro
