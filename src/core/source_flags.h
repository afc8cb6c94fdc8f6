#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace voltaro {

// The flags that say how a row's figures were made. Every member row of a group, and every
// copy a snapshot makes of a row on its way to the surfaces, carries the same few flags: a copy
// shares them, and a change makes the row its own list first.
class SourceFlags {
public:
    using value_type = std::string;
    using size_type = std::size_t;
    using const_iterator = std::vector<std::string>::const_iterator;
    using iterator = const_iterator;
    using const_reference = const std::string&;
    using reference = const_reference;

    SourceFlags() = default;
    SourceFlags(std::vector<std::string> flags) { // NOLINT(google-explicit-constructor)
        if (!flags.empty()) {
            flags_ = std::make_shared<std::vector<std::string>>(std::move(flags));
        }
    }
    SourceFlags(std::initializer_list<std::string> flags)
        : SourceFlags(std::vector<std::string>(flags)) {}

    const std::vector<std::string>& values() const { return flags_ ? *flags_ : none(); }
    operator const std::vector<std::string>&() const { // NOLINT(google-explicit-constructor)
        return values();
    }

    const_iterator begin() const { return values().begin(); }
    const_iterator end() const { return values().end(); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }
    std::size_t size() const { return flags_ ? flags_->size() : 0; }
    bool empty() const { return size() == 0; }
    const std::string& operator[](std::size_t index) const { return values()[index]; }
    const std::string& front() const { return values().front(); }
    const std::string& back() const { return values().back(); }

    template <typename... Args> void emplace_back(Args&&... args) {
        own().emplace_back(std::forward<Args>(args)...);
    }
    void push_back(std::string flag) { own().push_back(std::move(flag)); }
    void reserve(std::size_t count) {
        if (count > 0) {
            own().reserve(count);
        }
    }
    template <typename Iterator> void assign(Iterator first, Iterator last) {
        *this = SourceFlags(std::vector<std::string>(first, last));
    }
    void clear() { flags_.reset(); }

    friend bool operator==(const SourceFlags& a, const SourceFlags& b) {
        return a.flags_ == b.flags_ || a.values() == b.values();
    }
    friend bool operator==(const SourceFlags& a, const std::vector<std::string>& b) {
        return a.values() == b;
    }

private:
    static const std::vector<std::string>& none() {
        static const std::vector<std::string> empty;
        return empty;
    }
    // The list to change: this row's alone, copied first while another row shares it.
    std::vector<std::string>& own() {
        if (!flags_) {
            flags_ = std::make_shared<std::vector<std::string>>();
        } else if (flags_.use_count() > 1) {
            flags_ = std::make_shared<std::vector<std::string>>(*flags_);
        }
        return *flags_;
    }

    std::shared_ptr<std::vector<std::string>> flags_;
};

} // namespace voltaro
