/*
 * Answers icon lookups from maps that a test fills in beforehand, and logs the lookups so that a
 * test can tell which ones ran and in what order. The overrides are const, so the log, the
 * counters and the mutex guarding them are mutable. To study parallel loads, a test calls
 * setBlocking(true), starts loads on other threads, waits with waitForInFlight, and lets them go
 * with setBlocking(false).
 */
#pragma once

#include "ui/icons/process_icon_platform.h"

#include <QColor>
#include <QImage>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace voltaro::uitest {

// A solid square, so tests can tell icons apart by colour.
inline QImage solidIcon(const QColor& colour, int pixels) {
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(colour);
    return image;
}

// A desktop made of maps. Records every call; file icons can be made to block until released,
// to hold loads in flight.
class FakeIconPlatform final : public ProcessIconPlatform {
public:
    // Fill these maps and colours before loads start on other threads: fileIcon reads fileIcons
    // and the generic colour after it has let go of the mutex.
    std::map<std::string, std::string> applications; // bundle id -> path
    std::map<std::int64_t, RunningApplicationIcon> running;
    std::set<std::string> files;
    std::map<std::string, QColor> fileIcons; // path -> colour; others get the generic icon
    QColor genericApplication{90, 90, 90};
    QColor genericExecutable{60, 60, 60};

    std::optional<std::string> applicationPath(const std::string& bundleID) const override {
        std::lock_guard lock(mutex_);
        calls_.push_back("application:" + bundleID);
        if (auto it = applications.find(bundleID); it != applications.end()) {
            return it->second;
        }
        return std::nullopt;
    }
    // The requested size is ignored; the stored icon comes back at whatever size the test gave it.
    std::optional<RunningApplicationIcon> runningApplication(std::int64_t pid, int) const override {
        std::lock_guard lock(mutex_);
        calls_.push_back("running:" + std::to_string(pid));
        if (auto it = running.find(pid); it != running.end()) {
            return it->second;
        }
        return std::nullopt;
    }
    bool fileExists(const std::string& path) const override {
        std::lock_guard lock(mutex_);
        calls_.push_back("exists:" + path);
        return files.contains(path);
    }
    // The load is logged and counted before it blocks, so a test can see it while it is still
    // held.
    QImage fileIcon(const std::string& path, int pixels) const override {
        {
            std::unique_lock lock(mutex_);
            calls_.push_back("icon:" + path);
            ++inFlight_;
            ++loads_;
            if (inFlight_ > maxInFlight_) {
                maxInFlight_ = inFlight_;
            }
            // Wakes waitForInFlight, which sleeps on the same condition variable.
            changed_.notify_all();
            // Waiting releases the mutex, which is what lets further loads enter and be counted
            // together. Without blocking, the mutex is held from the increment to the decrement,
            // so maxInFlight_ never gets past 1.
            changed_.wait(lock, [this] { return !blocking_; });
            --inFlight_;
        }
        if (auto it = fileIcons.find(path); it != fileIcons.end()) {
            return solidIcon(it->second, pixels);
        }
        return genericApplicationIcon(pixels);
    }
    QImage genericApplicationIcon(int pixels) const override {
        return solidIcon(genericApplication, pixels);
    }
    QImage genericExecutableIcon(int pixels) const override {
        return solidIcon(genericExecutable, pixels);
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Empties the log only; the load counters run on from construction.
    void clearCalls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    void setBlocking(bool blocking) {
        std::lock_guard lock(mutex_);
        blocking_ = blocking;
        // Must be notify_all, as blocked loads and waitForInFlight may be sleeping on the same
        // variable.
        changed_.notify_all();
    }
    // Waits until `count` file icons are being loaded at once.
    bool waitForInFlight(int count) const {
        std::unique_lock lock(mutex_);
        // Gives up after ten seconds and returns false, so a load that never starts fails the test
        // instead of hanging it.
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return inFlight_ >= count; });
    }
    int maxInFlight() const {
        std::lock_guard lock(mutex_);
        return maxInFlight_;
    }
    int inFlight() const {
        std::lock_guard lock(mutex_);
        return inFlight_;
    }
    int loads() const {
        std::lock_guard lock(mutex_);
        return loads_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable std::vector<std::string> calls_;
    mutable int inFlight_ = 0;
    mutable int maxInFlight_ = 0;
    mutable int loads_ = 0;
    bool blocking_ = false;
};

} // namespace voltaro::uitest
