#pragma once

#include <map>
#include <optional>
#include <string>

namespace voltaro {

// The process environment. An absent variable and one that is present but empty differ.
class Environment {
public:
    virtual ~Environment() = default;
    virtual std::optional<std::string> value(const std::string& name) const = 0;
    // Every variable, for lookups that take the whole environment as a map.
    virtual std::map<std::string, std::string> all() const = 0;
};

// Reads the real environment with getenv at each call.
class ProcessEnvironment final : public Environment {
public:
    std::optional<std::string> value(const std::string& name) const override;
    std::map<std::string, std::string> all() const override;
    static const ProcessEnvironment& shared();
};

// A fixed set of variables, for tests and for callers that pass a captured environment.
class MapEnvironment final : public Environment {
public:
    MapEnvironment() = default;
    explicit MapEnvironment(std::map<std::string, std::string> values)
        : values_(std::move(values)) {}
    std::optional<std::string> value(const std::string& name) const override;
    std::map<std::string, std::string> all() const override { return values_; }
    void set(const std::string& name, std::string v) { values_[name] = std::move(v); }
    void unset(const std::string& name) { values_.erase(name); }

private:
    std::map<std::string, std::string> values_;
};

} // namespace voltaro
