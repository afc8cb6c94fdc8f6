/*
 * Checks how log types become syslog priorities, how a message line is put together, and how
 * entries are filtered. The syslog tests work with the real process-wide mask; the logger test
 * passes in a recording log and looks at what reached it.
 */
#include "platform/system_log.h"

#include <gtest/gtest.h>
#include <syslog.h>
#include <vector>

namespace voltaro {
namespace {

TEST(SyslogSystemLogTest, MapsTypesToPriorities) {
    EXPECT_EQ(SyslogSystemLog::priority(SystemLogType::debug), LOG_DEBUG);
    EXPECT_EQ(SyslogSystemLog::priority(SystemLogType::info), LOG_INFO);
    EXPECT_EQ(SyslogSystemLog::priority(SystemLogType::notice), LOG_NOTICE);
    EXPECT_EQ(SyslogSystemLog::priority(SystemLogType::error), LOG_ERR);
    EXPECT_EQ(SyslogSystemLog::priority(SystemLogType::fault), LOG_CRIT);
}

TEST(SyslogSystemLogTest, MessageKeepsFormatCharactersAsData) {
    // "%s" and "%n" would act as conversions if the text were used as a format string; they must
    // come out unchanged.
    EXPECT_EQ(SyslogSystemLog::formatMessage("com.voltaro.runtime", "Sampler", "100%s %n done"),
              "[com.voltaro.runtime] [Sampler] 100%s %n done");
}

TEST(SyslogSystemLogTest, FollowsTheLogMask) {
    auto& log = SyslogSystemLog::shared();
    // Lower numbers are more severe: LOG_UPTO(LOG_ERR) admits 0 to 3, so error (3) and fault
    // (LOG_CRIT, 2) pass while info (6) and debug (7) do not. The mask is restored at the end
    // because other tests share it.
    const int previous = setlogmask(LOG_UPTO(LOG_ERR));
    EXPECT_TRUE(log.isEnabled(SystemLogType::error));
    EXPECT_TRUE(log.isEnabled(SystemLogType::fault));
    EXPECT_FALSE(log.isEnabled(SystemLogType::info));
    EXPECT_FALSE(log.isEnabled(SystemLogType::debug));
    setlogmask(previous);
}

class RecordingLog final : public SystemLog {
public:
    struct Entry {
        std::string subsystem, category;
        SystemLogType type;
        std::string message;
    };
    bool isEnabled(SystemLogType type) const override { return type != SystemLogType::debug; }
    void write(std::string_view subsystem, std::string_view category, SystemLogType type,
               std::string_view message) override {
        // The views are valid only during the call, so the entry keeps copies.
        entries.push_back(
            {std::string(subsystem), std::string(category), type, std::string(message)});
    }
    std::vector<Entry> entries;
};

TEST(SystemLoggerTest, WritesOnlyEnabledTypesUnderItsSubsystemAndCategory) {
    RecordingLog log;
    const SystemLogger logger("com.voltaro", "AppleSiliconPowerReader", log);
    logger.log(SystemLogType::debug, "skipped");
    logger.log(SystemLogType::info, "kept");
    // write() records whatever it is given, so a single entry shows that the logger itself held
    // back the debug message.
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].subsystem, "com.voltaro");
    EXPECT_EQ(log.entries[0].category, "AppleSiliconPowerReader");
    EXPECT_EQ(log.entries[0].message, "kept");
}

} // namespace
} // namespace voltaro
