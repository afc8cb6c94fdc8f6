/*
 * Decides whether a log line is wanted, formats it once and hands it to several independent
 * outputs. The level and broadcast switch live in one state, made on first use and guarded by the
 * writer's mutex; a line works on a copy, so the outputs run with that mutex free. A second mutex
 * guards the slot that holds the process-wide writer, which can be replaced while other threads
 * still log through the old one. The service builders at the end connect the writer to the real
 * clock, streams, system log and shared file.
 */
#include "runtime/runtime_log.h"

#include "core/text.h"
#include "runtime/benchmarking.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

namespace voltaro {

std::string_view rawValue(RuntimeLogLevel level) {
    switch (level) {
    case RuntimeLogLevel::error:
        return "error";
    case RuntimeLogLevel::warn:
        return "warn";
    case RuntimeLogLevel::info:
        return "info";
    }
    // Reached only by a value outside the enumeration. Leaving out a default case lets the
    // compiler warn when a new level is not handled above.
    return "warn";
}

std::optional<RuntimeLogLevel> runtimeLogLevelFromRawValue(std::string_view raw) {
    // Parsing compares with the printed names, so the two cannot drift apart. A new level must be
    // added to this list to be recognised.
    for (auto level : {RuntimeLogLevel::error, RuntimeLogLevel::warn, RuntimeLogLevel::info}) {
        if (raw == rawValue(level)) {
            return level;
        }
    }
    return std::nullopt;
}

// Relies on the declaration order: error 0, warn 1, info 2. Reordering the enumeration would
// change which lines are written.
int rank(RuntimeLogLevel level) {
    return static_cast<int>(level);
}

SystemLogType systemLogType(RuntimeLogLevel level) {
    return level == RuntimeLogLevel::info ? SystemLogType::info : SystemLogType::error;
}

namespace {

std::optional<std::string> environmentValue(const Environment* environment,
                                            const std::string& name) {
    if (environment == nullptr) {
        return std::nullopt;
    }
    return environment->value(name);
}

// A missing bundle, a dictionary that is not an object and an absent key all give nullptr. The
// result points into the dictionary and is good only as long as that is neither changed nor
// destroyed.
const nlohmann::json* infoValue(const BundleInfo* bundle, const std::string& key) {
    if (bundle == nullptr) {
        return nullptr;
    }
    const auto& info = bundle->infoDictionary();
    if (!info.is_object()) {
        return nullptr;
    }
    const auto it = info.find(key);
    return it == info.end() ? nullptr : &*it;
}

// Forgives case and surrounding blanks before the strict match, so " WARN " is read as warn.
std::optional<RuntimeLogLevel> levelNamed(std::string_view value) {
    return runtimeLogLevelFromRawValue(text::lowercased(text::trimmed(value)));
}

// The level and disabled keys are looked up in the environment and the bundle, the verbose key in
// the environment alone.
const std::string kLevelKey = "VTR_LOG_LEVEL";
const std::string kVerboseKey = "VTR_LOG_VERBOSE";
const std::string kDisabledKey = "VTR_LOG_DISABLED";

} // namespace

RuntimeLogWriter::RuntimeLogWriter(RuntimeLogServices services) : services_(std::move(services)) {}

RuntimeLogLevel RuntimeLogWriter::defaultLevel(const Environment* environment,
                                               const BundleInfo* bundle) {
    if (auto value = environmentValue(environment, kLevelKey)) {
        // An unknown name does not end the search: "debug" here with "info" in the bundle gives
        // info.
        if (auto level = levelNamed(*value)) {
            return *level;
        }
    }
    // The type is checked first because get_ref throws on a value that is not a string.
    if (const auto* value = infoValue(bundle, kLevelKey); value && value->is_string()) {
        if (auto level = levelNamed(value->get_ref<const std::string&>())) {
            return *level;
        }
    }
    if (environmentValue(environment, kVerboseKey) == "1") {
        return RuntimeLogLevel::info;
    }
    return RuntimeLogLevel::warn;
}

bool RuntimeLogWriter::isDisabled(const Environment* environment, const BundleInfo* bundle) {
    // Unlike the level, a present value never falls through to the bundle, so the environment can
    // also turn back on a log that the bundle disables.
    if (auto value = environmentValue(environment, kDisabledKey)) {
        return truthyFlagValue(*value);
    }
    return truthyInfoValue(infoValue(bundle, kDisabledKey));
}

std::string RuntimeLogWriter::formatLine(double unixSeconds, RuntimeLogLevel level,
                                         std::string_view component, std::string_view message) {
    // The message is an argument, not part of the format, so braces in it are printed as they are.
    // The newline belongs to the line, and outputs need not add one.
    return fmt::format("[{:.3f}] [{}] [{}] {}\n", unixSeconds, text::uppercased(rawValue(level)),
                       component, message);
}

std::string RuntimeLogWriter::systemLogCategory(std::string_view component) {
    // Trimming comes before the replacement, so outer spaces do not become underscores: " Login
    // Window " gives "Login_Window".
    std::string category = text::trimmed(component);
    if (category.empty()) {
        return "General";
    }
    for (char& c : category) {
        if (c == ' ') {
            c = '_';
        }
    }
    return category;
}

// The setters come through here too, so changing one switch first loads the default of the other.
// The defaults are read with the mutex held, and it is not recursive: an environment or bundle
// that logged through this writer would lock it twice.
RuntimeLogWriter::State& RuntimeLogWriter::stateLocked() {
    if (!state_) {
        state_ = State{defaultLevel(services_.environment, services_.bundle), false};
    }
    return *state_;
}

void RuntimeLogWriter::setMinimumLevel(RuntimeLogLevel level) {
    std::lock_guard lock(mutex_);
    stateLocked().minimumLevel = level;
}

void RuntimeLogWriter::setNotificationBroadcastEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    stateLocked().notificationsEnabled = enabled;
}

void RuntimeLogWriter::configure(std::optional<RuntimeLogLevel> minLevel,
                                 std::optional<bool> notificationsEnabled) {
    // Both changes happen under one lock, so no line is written with only one of them applied. An
    // absent argument leaves its setting alone.
    std::lock_guard lock(mutex_);
    State& state = stateLocked();
    if (minLevel) {
        state.minimumLevel = *minLevel;
    }
    if (notificationsEnabled) {
        state.notificationsEnabled = *notificationsEnabled;
    }
}

RuntimeLogLevel RuntimeLogWriter::minimumLevel() {
    std::lock_guard lock(mutex_);
    return stateLocked().minimumLevel;
}

bool RuntimeLogWriter::notificationsEnabled() {
    std::lock_guard lock(mutex_);
    return stateLocked().notificationsEnabled;
}

std::optional<RuntimeLogWriter::State> RuntimeLogWriter::stateIfWritten(RuntimeLogLevel level) {
    State state;
    {
        // Held just for the copy. An output may then log or change the level itself without
        // meeting a mutex its own thread holds.
        std::lock_guard lock(mutex_);
        state = stateLocked();
    }
    // The level first: it is a field, where the switch is looked up each time.
    if (rank(level) > rank(state.minimumLevel) ||
        isDisabled(services_.environment, services_.bundle)) {
        return std::nullopt;
    }
    return state;
}

void RuntimeLogWriter::write(RuntimeLogLevel level, std::string_view component,
                             std::string_view message) noexcept {
    try {
        if (const auto state = stateIfWritten(level)) {
            writeLine(*state, level, component, message);
        }
    } catch (...) {
        // The log never fails its caller.
    }
}

void RuntimeLogWriter::write(RuntimeLogLevel level, std::string_view component,
                             const std::function<std::string()>& makeMessage) noexcept {
    try {
        if (const auto state = stateIfWritten(level)) {
            // The message is made outside the mutex, so making it may log too. If making it
            // throws, the line is dropped; an exception leaving this noexcept method would end the
            // program.
            writeLine(*state, level, component, makeMessage());
        }
    } catch (...) {
        // The log never fails its caller.
    }
}

void RuntimeLogWriter::writeLine(const State& state, RuntimeLogLevel level,
                                 std::string_view component, std::string_view message) {
    // Without a clock the line is stamped [0.000] and still written.
    const double now = services_.unixTime ? services_.unixTime() : 0.0;
    const std::string line = formatLine(now, level, component, message);

    // Each sink is independent: one that fails does not keep the line from the others.
    try {
        if (services_.standardError) {
            services_.standardError(line);
        }
    } catch (...) {
    }
    try {
        if (services_.systemLog != nullptr) {
            const SystemLogger logger(services_.subsystem, systemLogCategory(component),
                                      *services_.systemLog);
            logger.log(systemLogType(level), message);
        }
    } catch (...) {
    }
    try {
        if (services_.appendToSharedFile) {
            services_.appendToSharedFile(line);
        }
    } catch (...) {
    }
    // Needs no handler of its own: it is the last output, and what it throws is caught in write().
    if (state.notificationsEnabled && services_.postNotification) {
        services_.postNotification(line);
    }
}

namespace detail {

namespace {
// A static inside a function is built at first use, so logging also works while other files'
// globals are being initialised. The slot below follows the same pattern.
std::mutex& writerMutex() {
    static std::mutex mutex;
    return mutex;
}
std::shared_ptr<RuntimeLogWriter>& writerSlot() {
    static std::shared_ptr<RuntimeLogWriter> writer;
    return writer;
}
} // namespace

// `makeServices` runs with the mutex held, so it must not log through RuntimeLog, which would take
// the same mutex again. The caller gets its own shared pointer, so a writer replaced in the middle
// of a line lives until that line is done.
std::shared_ptr<RuntimeLogWriter> runtimeLogWriter(RuntimeLogServices (*makeServices)()) {
    std::lock_guard lock(writerMutex());
    auto& slot = writerSlot();
    if (!slot) {
        slot = std::make_shared<RuntimeLogWriter>(makeServices());
    }
    return slot;
}

void replaceRuntimeLogWriter(std::shared_ptr<RuntimeLogWriter> writer) {
    std::lock_guard lock(writerMutex());
    // A null writer empties the slot, and the next request builds a new one.
    writerSlot() = std::move(writer);
}

} // namespace detail

RuntimeLogServices RuntimeLog::systemServices() {
    RuntimeLogServices services;
    services.environment = &ProcessEnvironment::shared();
    services.bundle = &FileBundleInfo::main();
    services.unixTime = [] { return Date::now().unixSeconds(); };
    services.standardError = [](std::string_view line) { writeAll(STDERR_FILENO, line); };
    services.systemLog = &SyslogSystemLog::shared();
    services.subsystem = AppConfiguration::Logging::subsystem();
    // Without a folder both the path and the appender stay empty, and writeLine() skips the file.
    if (const auto& folder = SharedDataFolder::user()) {
        services.sharedLogPath = folder->filePath(sharedLogFileName);
        services.appendToSharedFile = sharedFileAppender(*folder);
    }
    services.postNotification = [](const std::string& line) {
        NotificationCenter::defaultCenter().post(std::string(runtimeLogDidWrite),
                                                 {{std::string(lineUserInfoKey), line}});
    };
    return services;
}

RuntimeLogServices RuntimeLog::helperServices() {
    RuntimeLogServices services = systemServices();
    // The path goes together with the appender, so sharedLogPath() does not name a file this
    // writer never appends to.
    services.sharedLogPath.clear();
    services.appendToSharedFile = nullptr;
    return services;
}

std::function<void(std::string_view)> RuntimeLog::sharedFileAppender(SharedDataFolder folder) {
    // Copies of the returned function share this flag, so folder and file problems together give
    // one report.
    auto refusalReported = std::make_shared<std::atomic<bool>>(false);
    return [folder = std::move(folder), refusalReported](std::string_view line) {
        // The file is reached through the folder's descriptor, so a folder replaced by a link
        // after this check is never followed.
        std::string error;
        const auto dir = folder.open(&error);
        if (!dir) {
            // A link, file or another user's folder in its place is worth one report.
            struct stat st {};
            // lstat looks at a link itself, not at its target. Other failures, such as a missing
            // folder, drop the line silently.
            const bool planted = ::lstat(folder.path().c_str(), &st) == 0 &&
                                 (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid());
            // The order matters: an ordinary failure must not use up the single report. exchange()
            // returns the old value, so of several threads only the first one writes. The report
            // goes directly to standard error, since logging it would lead back into this
            // appender.
            if (planted && !refusalReported->exchange(true)) {
                writeAll(STDERR_FILENO, "runtime log: " + error + "\n");
            }
            return;
        }
        const std::string name(sharedLogFileName);
        if (appendToSharedFileAt(dir->get(), name, line, SharedDataFolder::fileMode, &error)) {
            return;
        }
        // A link, a hard link or another kind of file in its place is reported once.
        struct stat st {};
        // Looks up the name in the same open folder the append used. A link count above 1 means
        // the file has another name elsewhere.
        const bool planted = ::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                             (!S_ISREG(st.st_mode) || st.st_nlink > 1);
        if (planted && !refusalReported->exchange(true)) {
            writeAll(STDERR_FILENO, "runtime log: " + error + "\n");
        }
    };
}

} // namespace voltaro
