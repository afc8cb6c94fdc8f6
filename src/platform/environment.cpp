/*
 * Gives access to environment variables, either the process's live ones or a fixed map.
 */
#include "platform/environment.h"

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace voltaro {

std::optional<std::string> ProcessEnvironment::value(const std::string& name) const {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) {
        return std::nullopt;
    }
    // Copied because a later change to the environment may invalidate getenv's pointer.
    return std::string(v);
}

std::map<std::string, std::string> ProcessEnvironment::all() const {
    std::map<std::string, std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq == nullptr) {
            continue;
        }
        // Splits at the first '=', so "A=b=c" gives "A" and "b=c". When a name occurs twice,
        // emplace keeps the first.
        out.emplace(std::string(*e, static_cast<std::size_t>(eq - *e)), std::string(eq + 1));
    }
    return out;
}

const ProcessEnvironment& ProcessEnvironment::shared() {
    static const ProcessEnvironment env;
    return env;
}

std::optional<std::string> MapEnvironment::value(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) {
        return std::nullopt;
    }
    return it->second;
}

} // namespace voltaro
