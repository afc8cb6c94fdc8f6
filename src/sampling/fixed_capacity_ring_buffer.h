#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace voltaro {

// A bounded first-in-first-out list that keeps the newest elements: appending to a full buffer
// drops the oldest. A value type; not synchronised (its owner is its only user).
template <typename Element> class FixedCapacityRingBuffer {
public:
    // A capacity below 1 counts as 1, so every operation has a slot to work with.
    explicit FixedCapacityRingBuffer(std::int64_t capacity)
        : capacity_(capacity < 1 ? 1 : capacity), storage_(static_cast<std::size_t>(capacity_)) {}

    std::int64_t capacity() const { return capacity_; }
    std::int64_t count() const { return count_; }
    bool empty() const { return count_ == 0; }

    // Returns the element dropped to make room, if any.
    std::optional<Element> append(Element element) {
        if (count_ >= capacity_) {
            auto& slot = storage_[index(head_)];
            std::optional<Element> evicted = std::exchange(slot, std::move(element));
            head_ = (head_ + 1) % capacity_;
            return evicted;
        }
        storage_[index(head_ + count_)] = std::move(element);
        ++count_;
        return std::nullopt;
    }

    // Replaces the newest element and returns it; on an empty buffer appends and returns none.
    std::optional<Element> replaceLast(Element element) {
        if (count_ >= 1) {
            return std::exchange(storage_[index(head_ + count_ - 1)], std::move(element));
        }
        append(std::move(element));
        return std::nullopt;
    }

    // Keeps the last `capacity` elements of the list, oldest first.
    void replaceAll(std::span<const Element> elements) {
        storage_.assign(static_cast<std::size_t>(capacity_), std::nullopt);
        head_ = 0;
        count_ = 0;
        const auto total = static_cast<std::int64_t>(elements.size());
        const auto kept = std::min(capacity_, total);
        for (auto i = total - kept; i < total; ++i) {
            storage_[static_cast<std::size_t>(count_++)] = elements[static_cast<std::size_t>(i)];
        }
    }
    void replaceAll(const std::vector<Element>& elements) {
        replaceAll(std::span<const Element>(elements));
    }

    // The stored element at `position` (0 is the oldest), which must be below count().
    const Element& operator[](std::int64_t position) const {
        return *storage_[index(head_ + position)];
    }

    // The stored elements, oldest first.
    std::vector<Element> elements() const {
        std::vector<Element> result;
        copyElements(result);
        return result;
    }
    // The same into `into`, whose storage is reused: a caller that asks every cycle allocates
    // nothing once it has grown.
    void copyElements(std::vector<Element>& into) const {
        into.clear();
        into.reserve(static_cast<std::size_t>(count_));
        for (std::int64_t i = 0; i < count_; ++i) {
            if (const auto& slot = storage_[index(head_ + i)]) {
                into.push_back(*slot);
            }
        }
    }

private:
    std::size_t index(std::int64_t position) const {
        return static_cast<std::size_t>(position % capacity_);
    }

    std::int64_t capacity_;
    std::vector<std::optional<Element>> storage_;
    std::int64_t head_ = 0;
    std::int64_t count_ = 0;
};

} // namespace voltaro
