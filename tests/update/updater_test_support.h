#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/executors.h"
#include "platform/environment.h"
#include "runtime/runtime_log.h"
#include "update/appcast_fetching.h"
#include "update/latest_update_query.h"
#include "update/system_version.h"

namespace voltaro::testing {

// Answers every fetch with a fixed feed or error; safe to call from the background pool.
class FakeAppcastFetcher final : public AppcastFetching {
public:
    AppcastFeed fetchAppcast(const Url& url) override {
        std::lock_guard lock(mutex_);
        requested_.push_back(url);
        if (error_) {
            std::rethrow_exception(error_);
        }
        return feed_;
    }
    void answer(AppcastFeed feed) {
        std::lock_guard lock(mutex_);
        feed_ = std::move(feed);
        error_ = nullptr;
    }
    template <typename E> void fail(E error) {
        std::lock_guard lock(mutex_);
        error_ = std::make_exception_ptr(std::move(error));
    }
    std::vector<Url> requested() const {
        std::lock_guard lock(mutex_);
        return requested_;
    }

private:
    mutable std::mutex mutex_;
    AppcastFeed feed_;
    std::exception_ptr error_;
    std::vector<Url> requested_;
};

class FixedSystemVersion final : public SystemVersionReader {
public:
    explicit FixedSystemVersion(OperatingSystemVersion version) : version_(version) {}
    OperatingSystemVersion current() const override { return version_; }

private:
    OperatingSystemVersion version_;
};

// The main thread by hand, a real pool for the fetch.
struct UpdaterHarness {
    ManualExecutor main;
    BackgroundExecutor background{1};
    std::shared_ptr<FakeAppcastFetcher> fetcher = std::make_shared<FakeAppcastFetcher>();
    UpdaterServices services{
        &main, &background, std::make_shared<FixedSystemVersion>(OperatingSystemVersion{14, 5, 0})};

    // Lets a started fetch finish and its result arrive on the main thread.
    void settle() {
        for (int round = 0; round < 3; ++round) {
            background.waitIdle();
            main.runPending();
        }
    }
};

// Captures runtime log lines at the info level for the life of the object.
class CapturedRuntimeLog {
public:
    CapturedRuntimeLog() {
        RuntimeLogServices services;
        services.environment = &environment_;
        services.unixTime = [] { return 0.0; };
        services.standardError = [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        };
        RuntimeLog::replaceServicesForTesting(std::move(services));
    }
    ~CapturedRuntimeLog() { RuntimeLog::resetForTesting(); }
    void setLevelInfo() { RuntimeLog::setMinimumLevel(RuntimeLogLevel::info); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    MapEnvironment environment_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace voltaro::testing
