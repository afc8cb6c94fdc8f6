#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/date.h"

namespace voltaro {

// Raised when a record holds a value JSON cannot represent (NaN or infinity).
class JsonEncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raised when a JSON value does not decode into the requested record.
class JsonDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Decodes a record from its JSON form; each record header declares its specialization.
template <typename T> T fromJson(const nlohmann::json& json);

// Helpers for the JSON forms. The namespace is voltaro::json: inside namespace voltaro write
// `using Json = nlohmann::json;` rather than `using nlohmann::json;`, which would hide it.
namespace json {

// Encoding helpers: doubles must be finite.
nlohmann::json finiteNumber(double value, std::string_view key);
void putDouble(nlohmann::json& object, std::string_view key, double value);
void putOptionalDouble(nlohmann::json& object, std::string_view key,
                       const std::optional<double>& value);
void putDate(nlohmann::json& object, std::string_view key, Date value);

template <typename V>
void putOptional(nlohmann::json& object, std::string_view key, const std::optional<V>& value) {
    if (value) {
        object[std::string(key)] = *value;
    }
}

// Strict readers of single values; `what` names the value in error messages.
std::int64_t asInt64(const nlohmann::json& value, std::string_view what);
std::uint64_t asUInt64(const nlohmann::json& value, std::string_view what);
double asDouble(const nlohmann::json& value, std::string_view what);
bool asBool(const nlohmann::json& value, std::string_view what);
std::string asString(const nlohmann::json& value, std::string_view what);
Date asDate(const nlohmann::json& value, std::string_view what);

// The object itself must be a JSON object.
void requireObject(const nlohmann::json& object, std::string_view what);

// Required keys: missing, null or a wrong type fails.
const nlohmann::json& requiredValue(const nlohmann::json& object, std::string_view key);
std::int64_t requiredInt64(const nlohmann::json& object, std::string_view key);
double requiredDouble(const nlohmann::json& object, std::string_view key);
bool requiredBool(const nlohmann::json& object, std::string_view key);
std::string requiredString(const nlohmann::json& object, std::string_view key);
Date requiredDate(const nlohmann::json& object, std::string_view key);
const nlohmann::json& requiredArray(const nlohmann::json& object, std::string_view key);

// Optional keys: missing or null reads as absent; a wrong type fails.
const nlohmann::json* optionalValue(const nlohmann::json& object, std::string_view key);
std::optional<std::int64_t> optionalInt64(const nlohmann::json& object, std::string_view key);
std::optional<std::uint64_t> optionalUInt64(const nlohmann::json& object, std::string_view key);
std::optional<double> optionalDouble(const nlohmann::json& object, std::string_view key);
std::optional<bool> optionalBool(const nlohmann::json& object, std::string_view key);
std::optional<std::string> optionalString(const nlohmann::json& object, std::string_view key);

} // namespace json
} // namespace voltaro
