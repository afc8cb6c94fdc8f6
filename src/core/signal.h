/*
 * Lets callers subscribe callbacks and ties each subscription to the lifetime of a handle.
 * connect() stores the slot under a fresh id in a shared State and returns a ScopedConnection that
 * erases that id; emit() works from a copy of the slot list. The handle holds the State weakly, so
 * it may outlive the Signal and then disconnects nothing.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace voltaro {

// Disconnects its slot when destroyed or reset. Movable, not copyable.
class ScopedConnection {
public:
    ScopedConnection() = default;
    explicit ScopedConnection(std::function<void()> disconnect)
        : disconnect_(std::move(disconnect)) {}
    // A moved-from std::function has an unspecified content, so exchange empties it explicitly;
    // otherwise both handles might disconnect.
    ScopedConnection(ScopedConnection&& other) noexcept
        : disconnect_(std::exchange(other.disconnect_, nullptr)) {}
    ScopedConnection& operator=(ScopedConnection&& other) noexcept {
        if (this != &other) {
            // Drops the slot this handle already owned before taking over the other one.
            reset();
            disconnect_ = std::exchange(other.disconnect_, nullptr);
        }
        return *this;
    }
    ScopedConnection(const ScopedConnection&) = delete;
    ScopedConnection& operator=(const ScopedConnection&) = delete;
    ~ScopedConnection() { reset(); }

    void reset() {
        // The member is emptied before the call, so a repeated or nested reset does nothing.
        if (auto d = std::exchange(disconnect_, nullptr)) {
            d();
        }
    }
    bool connected() const { return static_cast<bool>(disconnect_); }

private:
    std::function<void()> disconnect_;
};

// A list of callbacks notified in connection order. Thread-safe; slots run on the emitting
// thread, outside the lock, so a slot may connect or disconnect others.
template <typename... Args> class Signal {
public:
    using Slot = std::function<void(Args...)>;

    Signal() : state_(std::make_shared<State>()) {}
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    [[nodiscard]] ScopedConnection connect(Slot slot) {
        std::lock_guard lock(state_->mutex);
        const auto id = state_->nextId++;
        state_->slots.emplace(id, std::make_shared<Slot>(std::move(slot)));
        std::weak_ptr<State> weak = state_;
        return ScopedConnection([weak, id] {
            if (auto state = weak.lock()) {
                std::lock_guard lock(state->mutex);
                state->slots.erase(id);
            }
        });
    }

    void emit(Args... args) const {
        std::vector<std::pair<std::uint64_t, std::shared_ptr<Slot>>> current;
        {
            std::lock_guard lock(state_->mutex);
            // Slots connected during this emission are not in the copy and first run on the next
            // emit.
            current.assign(state_->slots.begin(), state_->slots.end());
        }
        for (const auto& [id, slot] : current) {
            // Checked again for each slot, so one disconnected by an earlier slot is skipped. The
            // copied shared_ptr keeps a slot alive even if it disconnects itself while running.
            bool stillConnected;
            {
                std::lock_guard lock(state_->mutex);
                stillConnected = state_->slots.count(id) != 0;
            }
            if (stillConnected) {
                (*slot)(args...);
            }
        }
    }

    std::size_t connectionCount() const {
        std::lock_guard lock(state_->mutex);
        return state_->slots.size();
    }

private:
    struct State {
        std::mutex mutex;
        std::uint64_t nextId = 0;
        // Ids only grow and the map sorts by id, which gives the connection order.
        std::map<std::uint64_t, std::shared_ptr<Slot>> slots;
    };
    std::shared_ptr<State> state_;
};

} // namespace voltaro
