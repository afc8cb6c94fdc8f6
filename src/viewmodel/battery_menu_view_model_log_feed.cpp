// Developer mode and the runtime log-line feed.

#include "viewmodel/battery_menu_view_model.h"

#include "core/benchmark_component.h"
#include "core/text.h"
#include "runtime/runtime_log.h"
#include "sampling/snapshot_history_writer.h"
#include "viewmodel/battery_menu_view_model_internal.h"

#include <utility>

namespace voltaro {

using view_model_internal::kComponent;

namespace {

// Brings notifications over to the main thread and keeps the list of log lines that developer mode
// shows. The observers hold a weak reference and the main executor; they post a task, and that
// task locks the reference before it touches any state. The developer-mode flag sets the log level
// and switches the broadcast that feeds the list, and turning it off empties the list.
constexpr std::size_t kMaximumRuntimeLogLines = 300;

// Line breaks (LF, VT, FF, CR, NEL, LS, PS) removed from both ends.
std::string trimmedLineBreaks(std::string_view line) {
    // Returns a byte length and not a flag, so the loops below step over a two- or three-byte
    // separator whole instead of cutting it in the middle.
    const auto breakAt = [&](std::size_t i, bool fromEnd) -> std::size_t {
        // Length of the line break ending (fromEnd) or starting at byte i; 0 when none.
        static constexpr std::string_view multiByte[] = {"\xC2\x85", "\xE2\x80\xA8",
                                                         "\xE2\x80\xA9"};
        const char c = line[i];
        if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            return 1;
        }
        for (const auto seq : multiByte) {
            // Backwards, the size check comes first because i + 1 - seq.size() is unsigned and
            // would wrap near the start of the line. Forwards, substr clamps at the end, so a
            // cut-off sequence compares unequal.
            if (fromEnd
                    ? (i + 1 >= seq.size() && line.substr(i + 1 - seq.size(), seq.size()) == seq)
                    : line.substr(i, seq.size()) == seq) {
                return seq.size();
            }
        }
        return 0;
    };
    std::size_t begin = 0;
    std::size_t end = line.size();
    while (begin < end) {
        const std::size_t n = breakAt(begin, false);
        if (n == 0) {
            break;
        }
        begin += n;
    }
    while (end > begin) {
        const std::size_t n = breakAt(end - 1, true);
        // Stopping before end would pass begin keeps the length given to substr from wrapping. For
        // "\r\nready\n", begin goes to 2 and end from 8 to 7, leaving the five bytes of "ready"; a
        // line of nothing but breaks gives an empty string.
        if (n == 0 || end - n < begin) {
            break;
        }
        end -= n;
    }
    return std::string(line.substr(begin, end - begin));
}

} // namespace

// Needs a view model already owned by a shared_ptr: before that the weak reference is empty and
// the handlers drop every notification. The executor is held by raw pointer, so it must outlive
// the observers.
void BatteryMenuViewModel::attachLogObserver() {
    std::weak_ptr<Self> weak = weak_from_this();
    MainExecutor* main = &main_;
    // Called on whichever thread logged: only look at the weak reference there, never own it.
    observerToken_ = notificationCenter_.observe(
        std::string(RuntimeLog::runtimeLogDidWrite), [weak, main](const Notification& note) {
            const auto line = note.userInfo.find(std::string(RuntimeLog::lineUserInfoKey));
            if (weak.expired() || line == note.userInfo.end()) {
                return;
            }
            // The text is captured by value, since the notification is only lent to the handler
            // for the call.
            main->post([weak, text = line->second] {
                if (auto self = weak.lock()) {
                    self->appendRuntimeLogLine(text);
                }
            });
        });
    historyReplacedToken_ = notificationCenter_.observe(
        std::string(SnapshotHistoryWriter::databaseReplacedNotification),
        [weak, main](const Notification& note) {
            const auto message =
                note.userInfo.find(std::string(SnapshotHistoryWriter::messageUserInfoKey));
            if (weak.expired() || message == note.userInfo.end()) {
                return;
            }
            main->post([weak, text = message->second] {
                if (auto self = weak.lock()) {
                    // Kept and shown like an action's error: the next cycle must not take it
                    // away before anyone could read it.
                    self->showError(text,
                                    self->componentProfiler_.makeCorrelationID("history-replaced"));
                }
            });
        });
    // Reads made before the file was mended or replaced may have missed rows it holds now.
    historyChangedToken_ =
        notificationCenter_.observe(std::string(SnapshotHistoryWriter::historyChangedNotification),
                                    [weak, main](const Notification&) {
                                        if (weak.expired()) {
                                            return;
                                        }
                                        main->post([weak] {
                                            if (auto self = weak.lock()) {
                                                self->reloadSnapshotHistory(std::nullopt);
                                            }
                                        });
                                    });
}

void BatteryMenuViewModel::appendRuntimeLogLine(const std::string& line) {
    const std::string correlationID = componentProfiler_.makeCorrelationID("runtime-log");
    componentProfiler_.measureSyncCall(
        BenchmarkComponent::appUILogsAppend, std::nullopt, correlationID,
        {{"lineLength", std::to_string(text::graphemeCount(line))}}, [&] {
            // The new list is built aside and handed to publish, so the field still holds the old
            // lines when the will-change signal goes out.
            std::vector<std::string> logs = runtimeLogs_;
            logs.push_back(trimmedLineBreaks(line));
            if (logs.size() > kMaximumRuntimeLogLines) {
                // Drops the oldest lines: with 301 in the list, the range from begin to end - 300
                // is exactly one line.
                logs.erase(logs.begin(),
                           logs.end() - static_cast<std::ptrdiff_t>(kMaximumRuntimeLogLines));
            }
            publish(runtimeLogs_, std::move(logs));
        });
}

void BatteryMenuViewModel::setDeveloperMode(bool enabled) {
    // Compared before publish overwrites the field. Setting the same value again still notifies
    // observers but skips the rest.
    const bool changed = enabled != developerMode_;
    publish(developerMode_, enabled);
    if (!changed) {
        return;
    }
    // Reads developerMode_, so it has to come after the publish above.
    applyRuntimeLogPolicy();
    applyVisibleRenderStates(componentProfiler_.makeCorrelationID("developer-mode"), false);
    postToMain([](Self& self) {
        self.syncSamplingConfigIfNeeded(true, "developer mode changed", [](Self&) {});
    });
    // This posts its request as well, so it is queued behind the configuration sync posted just
    // before.
    refresh(false);
}

void BatteryMenuViewModel::applyRuntimeLogPolicy() {
    RuntimeLog::setMinimumLevel(developerMode_ ? RuntimeLogLevel::info : RuntimeLogLevel::warn);
    RuntimeLog::setNotificationBroadcastEnabled(developerMode_);
    if (!developerMode_) {
        publish(runtimeLogs_, std::vector<std::string>{});
    }
}

} // namespace voltaro
