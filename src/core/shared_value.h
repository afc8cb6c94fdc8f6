#pragma once

#include <memory>
#include <utility>

namespace voltaro {

// A value that is read far more often than it is changed, handed on by sharing: a copy of the
// holder shares the value instead of copying it (a snapshot's rows, handed from the view model to
// a window and on to its background work each refresh). The value itself never changes; edit()
// gives a holder a value of its own first, unless it already is the only one holding it.
template <typename T> class SharedValue {
public:
    SharedValue() : value_(empty()) {}
    // Implicit, as a T converts to its holder wherever one is expected.
    SharedValue(T value) : value_(std::make_shared<T>(std::move(value))) {}

    const T& get() const { return *value_; }
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_.get(); }
    operator const T&() const { return *value_; }

    T& edit() {
        if (value_.use_count() != 1) {
            value_ = std::make_shared<T>(*value_);
        }
        // Every value is made as a T that is not const (the shared empty one is never edited in
        // place: it is always held twice).
        return const_cast<T&>(*value_);
    }

    friend bool operator==(const SharedValue& a, const SharedValue& b) {
        return a.value_ == b.value_ || *a.value_ == *b.value_;
    }

private:
    static const std::shared_ptr<const T>& empty() {
        static const std::shared_ptr<const T> value = std::make_shared<T>();
        return value;
    }

    std::shared_ptr<const T> value_;
};

} // namespace voltaro
