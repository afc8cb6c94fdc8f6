#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace voltaro {

// A thread-safe string-keyed cache that holds at most `capacity` entries; when full, the
// entry stored first goes. Entries are never refreshed: a later store of the same key replaces
// the value but keeps its place.
template <typename Value> class BoundedCache {
public:
    explicit BoundedCache(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

    std::optional<Value> find(const std::string& key) const {
        std::lock_guard lock(mutex_);
        if (auto it = values_.find(key); it != values_.end()) {
            return it->second;
        }
        return std::nullopt;
    }

    bool contains(const std::string& key) const {
        std::lock_guard lock(mutex_);
        return values_.contains(key);
    }

    void store(const std::string& key, Value value) {
        std::lock_guard lock(mutex_);
        if (auto it = values_.find(key); it != values_.end()) {
            it->second = std::move(value);
            return;
        }
        while (values_.size() >= capacity_ && !order_.empty()) {
            values_.erase(order_.front());
            order_.pop_front();
        }
        values_.emplace(key, std::move(value));
        order_.push_back(key);
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return values_.size();
    }

    std::size_t capacity() const { return capacity_; }

private:
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Value> values_;
    std::deque<std::string> order_;
};

} // namespace voltaro
