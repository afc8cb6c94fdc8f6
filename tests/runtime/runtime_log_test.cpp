/*
 * Runs the log writer against in-memory fakes and checks which lines it accepts, how it formats
 * them and which sinks they reach. Harness owns the fakes and hands out services whose pointers
 * and lambdas refer back into it, so it must outlive the writer that uses them. A typical test
 * prepares the environment, builds a writer, writes lines and then reads the recorded sinks and
 * their shared order list. The level and kill switch tables call the static rules directly,
 * without a writer. One test goes through the process-wide facade and resets it before its Harness
 * goes away.
 */
#include "runtime/runtime_log.h"

#include <gtest/gtest.h>
#include <map>
#include <vector>

namespace voltaro {
namespace {

using nlohmann::json;

// Header-only stand-ins: this test program links the core library alone.
class TestEnvironment final : public Environment {
public:
    explicit TestEnvironment(std::map<std::string, std::string> values = {})
        : values(std::move(values)) {}
    // nullopt means the name is not set at all; a name set to any text, even none, counts as
    // present. The kill switch cases depend on that difference.
    std::optional<std::string> value(const std::string& name) const override {
        auto it = values.find(name);
        if (it == values.end()) {
            return std::nullopt;
        }
        return it->second;
    }
    std::map<std::string, std::string> all() const override { return values; }
    // Public and mutable, so a test can change a variable while a writer still points at this
    // environment.
    std::map<std::string, std::string> values;
};

// Stores copies of its arguments, since a string_view may not outlive the call, and notes its turn
// in an order list shared with the other sinks.
class RecordingSystemLog final : public SystemLog {
public:
    struct Entry {
        std::string subsystem, category;
        SystemLogType type;
        std::string message;
    };
    // Accepts every type, so a missing entry is never due to this fake.
    bool isEnabled(SystemLogType) const override { return true; }
    void write(std::string_view subsystem, std::string_view category, SystemLogType type,
               std::string_view message) override {
        entries.push_back(
            {std::string(subsystem), std::string(category), type, std::string(message)});
        sinkOrder->push_back("system");
    }
    std::vector<Entry> entries;
    // Must be set before the first write, which dereferences it unchecked; the Harness constructor
    // does so.
    std::vector<std::string>* sinkOrder = nullptr;
};

// Captures every sink of one writer.
struct Harness {
    TestEnvironment environment;
    StaticBundleInfo bundle;
    RecordingSystemLog systemLog;
    std::vector<std::string> order;
    std::vector<std::string> standardError;
    std::vector<std::string> file;
    std::vector<std::string> notifications;
    // Read at the time of each append through the captured this, so it may be changed after
    // services() was called.
    bool fileFails = false;

    explicit Harness(std::map<std::string, std::string> env = {}, json info = json::object())
        : environment(std::move(env)), bundle(std::move(info)) {
        // The pointer refers to this object's own member, so a copied Harness would still record
        // into the original's list.
        systemLog.sinkOrder = &order;
    }

    // Each call fills a new struct, but all of them share this harness's recorders. The harness
    // has to stay in place while a writer uses them.
    RuntimeLogServices services() {
        RuntimeLogServices s;
        s.environment = &environment;
        s.bundle = &bundle;
        // A fixed clock makes whole lines comparable: with three decimals this time prints as
        // 1700000000.123.
        s.unixTime = [] { return 1700000000.1234; };
        s.standardError = [this](std::string_view line) {
            standardError.emplace_back(line);
            order.push_back("stderr");
        };
        s.systemLog = &systemLog;
        s.subsystem = "org.test.runtime";
        s.sharedLogPath = "/nonexistent/runtime.log";
        s.appendToSharedFile = [this](std::string_view line) {
            // Noted before the possible throw, so a failed attempt still appears in the order.
            order.push_back("file");
            if (fileFails) {
                throw std::runtime_error("disk on fire");
            }
            file.emplace_back(line);
        };
        s.postNotification = [this](const std::string& line) {
            notifications.push_back(line);
            order.push_back("notification");
        };
        return s;
    }
};

TEST(RuntimeLogLevelTest, RawValuesAreExact) {
    EXPECT_EQ(runtimeLogLevelFromRawValue("warn"), RuntimeLogLevel::warn);
    // This parser neither trims nor ignores case. The level rules tested below do accept "
    // INFO\n", so that tolerance has to come from their side.
    EXPECT_FALSE(runtimeLogLevelFromRawValue("Warn"));
    EXPECT_FALSE(runtimeLogLevelFromRawValue(" info"));
    // A lower rank is more severe: error comes before warn, and warn before info.
    EXPECT_LT(rank(RuntimeLogLevel::error), rank(RuntimeLogLevel::warn));
    EXPECT_LT(rank(RuntimeLogLevel::warn), rank(RuntimeLogLevel::info));
    // Both warn and error lines are expected to reach the system log as its error type; info keeps
    // its own.
    EXPECT_EQ(systemLogType(RuntimeLogLevel::warn), SystemLogType::error);
    EXPECT_EQ(systemLogType(RuntimeLogLevel::info), SystemLogType::info);
}

// One row of the level table. The name becomes part of the test's name, so it may hold only
// letters, digits and underscores. A braced name and value pair given for info becomes a JSON
// object.
struct LevelCase {
    const char* name;
    std::map<std::string, std::string> env;
    json info;
    RuntimeLogLevel expected;
};

class DefaultLevelTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(DefaultLevelTest, FollowsEnvironmentThenBundleThenVerbose) {
    const auto& c = GetParam();
    const TestEnvironment env(c.env);
    const StaticBundleInfo bundle(c.info);
    EXPECT_EQ(RuntimeLogWriter::defaultLevel(&env, &bundle), c.expected);
}

// The rows fix the order of precedence: a recognised environment level, then a recognised bundle
// level, then VTR_LOG_VERBOSE being exactly "1" for info, and otherwise warn. Level text is
// trimmed and its case ignored. In UnknownEverywhereFallsToVerbose "loud" is no level and the
// bundle's 2 is not text, so the verbose flag decides and gives info.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultLevelTest,
    ::testing::Values(LevelCase{"Nothing", {}, json::object(), RuntimeLogLevel::warn},
                      LevelCase{"EnvTrimmedCapitals",
                                {{"VTR_LOG_LEVEL", " INFO\n"}},
                                json::object(),
                                RuntimeLogLevel::info},
                      LevelCase{"EnvWinsOverBundle",
                                {{"VTR_LOG_LEVEL", "error"}},
                                {{"VTR_LOG_LEVEL", "info"}},
                                RuntimeLogLevel::error},
                      LevelCase{"UnknownEnvFallsToBundle",
                                {{"VTR_LOG_LEVEL", "verbose"}},
                                {{"VTR_LOG_LEVEL", " Error "}},
                                RuntimeLogLevel::error},
                      LevelCase{"UnknownEverywhereFallsToVerbose",
                                {{"VTR_LOG_LEVEL", "loud"}, {"VTR_LOG_VERBOSE", "1"}},
                                {{"VTR_LOG_LEVEL", 2}},
                                RuntimeLogLevel::info},
                      LevelCase{"VerboseMustBeExactlyOne",
                                {{"VTR_LOG_VERBOSE", " 1"}},
                                json::object(),
                                RuntimeLogLevel::warn},
                      LevelCase{"VerboseTrueIsNotOne",
                                {{"VTR_LOG_VERBOSE", "true"}},
                                json::object(),
                                RuntimeLogLevel::warn},
                      LevelCase{"ValidLevelBeatsVerbose",
                                {{"VTR_LOG_VERBOSE", "1"}},
                                {{"VTR_LOG_LEVEL", "error"}},
                                RuntimeLogLevel::error}),
    [](const auto& info) { return std::string(info.param.name); });

struct KillCase {
    const char* name;
    std::map<std::string, std::string> env;
    json info;
    // The expected answer of isDisabled: true means that logging is off.
    bool disabled;
};

class KillSwitchTest : public ::testing::TestWithParam<KillCase> {};

TEST_P(KillSwitchTest, PresentEnvironmentValueDecidesAlone) {
    const auto& c = GetParam();
    const TestEnvironment env(c.env);
    const StaticBundleInfo bundle(c.info);
    EXPECT_EQ(RuntimeLogWriter::isDisabled(&env, &bundle), c.disabled);
}

// Once the variable is set, the bundle is not consulted, even if the value does not mean yes: "0"
// beats the bundle's true. Without it the bundle's type matters: a boolean stands for itself, any
// non-zero number disables, including 0.5 and -1, and text is trimmed and matched without case. An
// array does not disable, whatever it holds.
INSTANTIATE_TEST_SUITE_P(
    Cases, KillSwitchTest,
    ::testing::Values(KillCase{"Nothing", {}, json::object(), false},
                      KillCase{
                          "EnvYesAnyCase", {{"VTR_LOG_DISABLED", " yEs\n"}}, json::object(), true},
                      KillCase{"EnvZeroOverridesBundle",
                               {{"VTR_LOG_DISABLED", "0"}},
                               {{"VTR_LOG_DISABLED", true}},
                               false},
                      KillCase{"EnvEmptyOverridesBundle",
                               {{"VTR_LOG_DISABLED", ""}},
                               {{"VTR_LOG_DISABLED", "on"}},
                               false},
                      KillCase{"BundleNumberTwo", {}, {{"VTR_LOG_DISABLED", 2}}, true},
                      KillCase{"BundleNumberZero", {}, {{"VTR_LOG_DISABLED", 0}}, false},
                      KillCase{"BundleFraction", {}, {{"VTR_LOG_DISABLED", 0.5}}, true},
                      KillCase{"BundleNegative", {}, {{"VTR_LOG_DISABLED", -1}}, true},
                      KillCase{"BundleString", {}, {{"VTR_LOG_DISABLED", " On "}}, true},
                      KillCase{"BundleFalse", {}, {{"VTR_LOG_DISABLED", false}}, false},
                      KillCase{"BundleArray", {}, {{"VTR_LOG_DISABLED", json::array({1})}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RuntimeLogWriterTest, LineFormatKeepsComponentAndMessageUnchanged) {
    // The time is rounded to three decimals, not cut: .1236 becomes .124. Spaces in the component
    // and the newline in the message pass through unchanged.
    EXPECT_EQ(
        RuntimeLogWriter::formatLine(1700000000.1236, RuntimeLogLevel::warn, " a b ", "two\nlines"),
        "[1700000000.124] [WARN] [ a b ] two\nlines\n");
    // Empty parts leave their brackets and separating space in place, so the line keeps its shape.
    EXPECT_EQ(RuntimeLogWriter::formatLine(0.0, RuntimeLogLevel::info, "", ""),
              "[0.000] [INFO] [] \n");
}

TEST(RuntimeLogWriterTest, CategoryIsTrimmedWithInnerSpacesReplaced) {
    EXPECT_EQ(RuntimeLogWriter::systemLogCategory("  Sampling Coordinator\n"),
              "Sampling_Coordinator");
    // Inner spaces turn into underscores, but an inner tab stays; a tab is dropped at the ends, as
    // the next case shows.
    EXPECT_EQ(RuntimeLogWriter::systemLogCategory("a\tb c"), "a\tb_c");
    // Nothing is left after trimming, so the fallback category is used.
    EXPECT_EQ(RuntimeLogWriter::systemLogCategory(" \n\t"), "General");
}

TEST(RuntimeLogWriterTest, AcceptedLineReachesEverySinkInOrder) {
    Harness h;
    RuntimeLogWriter writer(h.services());
    writer.setNotificationBroadcastEnabled(true);
    // The padded component shows the two treatments: text sinks get it unchanged inside the
    // brackets, while the system log gets the category "Sampler_x".
    writer.write(RuntimeLogLevel::warn, " Sampler x ", "disk slow");

    const std::string line = "[1700000000.123] [WARN] [ Sampler x ] disk slow\n";
    // All four sinks append to one list, so this checks their sequence as well as that each was
    // reached once.
    EXPECT_EQ(h.order, (std::vector<std::string>{"stderr", "system", "file", "notification"}));
    EXPECT_EQ(h.standardError, std::vector<std::string>{line});
    EXPECT_EQ(h.file, std::vector<std::string>{line});
    EXPECT_EQ(h.notifications, std::vector<std::string>{line});
    ASSERT_EQ(h.systemLog.entries.size(), 1u);
    EXPECT_EQ(h.systemLog.entries[0].subsystem, "org.test.runtime");
    EXPECT_EQ(h.systemLog.entries[0].category, "Sampler_x");
    EXPECT_EQ(h.systemLog.entries[0].type, SystemLogType::error);
    // The system log takes level and category as separate arguments, so its message carries no
    // time or bracketed prefix.
    EXPECT_EQ(h.systemLog.entries[0].message, "disk slow");
}

TEST(RuntimeLogWriterTest, MinimumLevelFiltersAndBroadcastIsOffByDefault) {
    Harness h;
    RuntimeLogWriter writer(h.services());
    EXPECT_EQ(writer.minimumLevel(), RuntimeLogLevel::warn);
    EXPECT_FALSE(writer.notificationsEnabled());

    writer.write(RuntimeLogLevel::info, "c", "dropped");
    // An empty order list proves that no sink was reached, not just that the file was spared.
    EXPECT_TRUE(h.order.empty());
    writer.write(RuntimeLogLevel::error, "c", "kept");
    EXPECT_EQ(h.file.size(), 1u);
    EXPECT_TRUE(h.notifications.empty());

    writer.setMinimumLevel(RuntimeLogLevel::error);
    writer.write(RuntimeLogLevel::warn, "c", "dropped");
    EXPECT_EQ(h.file.size(), 1u);

    // An empty optional leaves that setting as it was: this call changes the level alone and the
    // next one the broadcast alone, with the level still info afterwards.
    writer.configure(RuntimeLogLevel::info, std::nullopt);
    EXPECT_FALSE(writer.notificationsEnabled());
    writer.configure(std::nullopt, true);
    EXPECT_EQ(writer.minimumLevel(), RuntimeLogLevel::info);
    writer.write(RuntimeLogLevel::info, "c", "now kept");
    // Of the five lines written in this test, one was kept before and this is the second; it is
    // the first with broadcasting on, hence one notification.
    EXPECT_EQ(h.file.size(), 2u);
    EXPECT_EQ(h.notifications.size(), 1u);
}

TEST(RuntimeLogWriterTest, LevelIsReadOnceButKillSwitchAtEveryLine) {
    Harness h(std::map<std::string, std::string>{{"VTR_LOG_LEVEL", "error"}});
    RuntimeLogWriter writer(h.services());
    // This write comes before the variable changes, so the test holds whether the level is read at
    // construction or at the first line.
    writer.write(RuntimeLogLevel::warn, "c", "below error");
    h.environment.values["VTR_LOG_LEVEL"] = "info";
    writer.write(RuntimeLogLevel::warn, "c", "still below");
    EXPECT_TRUE(h.file.empty());

    writer.setNotificationBroadcastEnabled(true);
    // The same writer must notice this change on its next line. The switch covers all sinks, so
    // the order list stays empty even with broadcasting on.
    h.environment.values["VTR_LOG_DISABLED"] = "true";
    writer.write(RuntimeLogLevel::error, "c", "silenced");
    EXPECT_TRUE(h.order.empty());
    // A value that is set but does not mean yes turns logging back on without a new writer.
    h.environment.values["VTR_LOG_DISABLED"] = "no";
    writer.write(RuntimeLogLevel::error, "c", "back");
    EXPECT_EQ(h.file.size(), 1u);
    EXPECT_EQ(h.notifications.size(), 1u);
}

// A line made on demand is made only when it will be written: below the level or behind the
// switch the message is never built, and an accepted one reads as any other line.
TEST(RuntimeLogWriterTest, MessageMadeOnDemandOnlyForWrittenLines) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        bool written;
    };
    const Case cases[] = {
        {"default level is warn", {}, false},
        {"info level", {{"VTR_LOG_LEVEL", "info"}}, true},
        {"switched off", {{"VTR_LOG_LEVEL", "info"}, {"VTR_LOG_DISABLED", "1"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh harness and a fresh facade setup for each case, because a writer reads its level
        // just once.
        Harness h(c.environment);
        RuntimeLog::replaceServicesForTesting(h.services());
        int made = 0;
        // The callable counts its own runs, so a message built and then thrown away would be
        // noticed, not just one that was written.
        RuntimeLog::info("c", [&] {
            ++made;
            return std::string("made ") + "late";
        });
        // Comes before h leaves scope at the end of this round, as the facade's services point
        // into it.
        RuntimeLog::resetForTesting();
        EXPECT_EQ(made, c.written ? 1 : 0);
        if (c.written) {
            EXPECT_EQ(h.file, std::vector<std::string>{"[1700000000.123] [INFO] [c] made late\n"});
        } else {
            EXPECT_TRUE(h.order.empty());
        }
    }
}

TEST(RuntimeLogWriterTest, FailingFileSinkStillNotifies) {
    Harness h;
    h.fileFails = true;
    RuntimeLogWriter writer(h.services());
    writer.setNotificationBroadcastEnabled(true);
    // The file sink throws between the system log and the notification. The writer has to contain
    // the exception, or this call would end the test and the notification would be lost.
    writer.write(RuntimeLogLevel::error, "c", "m");
    EXPECT_EQ(h.standardError.size(), 1u);
    EXPECT_EQ(h.systemLog.entries.size(), 1u);
    EXPECT_EQ(h.notifications.size(), 1u);
}

TEST(RuntimeLogWriterTest, MissingServicesAreSkipped) {
    // Every pointer is null and every callback empty, so the writer must check each one before
    // use. With no environment or bundle to ask, the level still comes out as warn.
    RuntimeLogWriter writer{RuntimeLogServices{}};
    writer.write(RuntimeLogLevel::error, "c", "nowhere to go");
    EXPECT_EQ(writer.minimumLevel(), RuntimeLogLevel::warn);
}

} // namespace
} // namespace voltaro
