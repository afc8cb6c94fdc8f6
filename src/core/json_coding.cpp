/*
 * Converts between C++ values and JSON strictly, throwing instead of coercing. Reading has two
 * layers: the as... functions check and convert one value, and the required... and optional...
 * functions find a key and hand its value to them. Each lookup goes through optionalValue(), which
 * treats a missing key and a null alike, and decoding errors raised here go through
 * failDecoding(). Writing goes through finiteNumber() for doubles and dates.
 */
#include "core/json_coding.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace voltaro::json {
namespace {

// Being noreturn, it can end a function that returns a value without a return statement after it.
[[noreturn]] void failDecoding(std::string_view what, std::string_view problem) {
    throw JsonDecodingError(fmt::format("\"{}\" {}", what, problem));
}

const char* typeName(const nlohmann::json& value) {
    return value.type_name();
}

} // namespace

nlohmann::json finiteNumber(double value, std::string_view key) {
    // nlohmann::json would otherwise write NaN and infinity as null, which the optional readers
    // below would take for an absent value.
    if (!std::isfinite(value)) {
        throw JsonEncodingError(
            fmt::format("\"{}\" holds {} which JSON cannot represent", key,
                        std::isnan(value) ? "not-a-number" : "an infinite number"));
    }
    return value;
}

void putDouble(nlohmann::json& object, std::string_view key, double value) {
    // The right side is evaluated first, so a rejected value leaves the object as it was. An
    // existing key is overwritten.
    object[std::string(key)] = finiteNumber(value, key);
}

void putOptionalDouble(nlohmann::json& object, std::string_view key,
                       const std::optional<double>& value) {
    // An absent value writes no key at all, which optionalDouble() reads back as nullopt.
    if (value) {
        putDouble(object, key, *value);
    }
}

void putDate(nlohmann::json& object, std::string_view key, Date value) {
    putDouble(object, key, value.secondsSinceReferenceDate);
}

std::int64_t asInt64(const nlohmann::json& value, std::string_view what) {
    // Must come before the signed test, because is_number_integer() is also true for unsigned
    // values. The parser stores non-negative integers as unsigned, so 9223372036854775807 passes
    // here, while 9223372036854775808 is refused instead of wrapping to a negative number.
    if (value.is_number_unsigned()) {
        const auto raw = value.get<std::uint64_t>();
        if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            failDecoding(what, "is out of the range of a 64-bit integer");
        }
        return static_cast<std::int64_t>(raw);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    // Anything stored as floating point is refused, even 3.0, which has no fractional part.
    failDecoding(what, fmt::format("must be an integer, not {}",
                                   value.is_number_float() ? "a fraction" : typeName(value)));
}

std::uint64_t asUInt64(const nlohmann::json& value, std::string_view what) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    // Reached by negative numbers, and by non-negative ones that C++ code stored from a signed
    // type: 5 is accepted, -1 fails.
    if (value.is_number_integer()) {
        const auto raw = value.get<std::int64_t>();
        if (raw < 0) {
            failDecoding(what, "must not be negative");
        }
        return static_cast<std::uint64_t>(raw);
    }
    failDecoding(what, fmt::format("must be an unsigned integer, not {}",
                                   value.is_number_float() ? "a fraction" : typeName(value)));
}

double asDouble(const nlohmann::json& value, std::string_view what) {
    // Integers are accepted as well; beyond 2^53 the conversion may round to a neighbouring
    // double.
    if (!value.is_number()) {
        failDecoding(what, fmt::format("must be a number, not {}", typeName(value)));
    }
    const double result = value.get<double>();
    // JSON text has no infinity or NaN, but a value built in memory can hold one.
    if (!std::isfinite(result)) {
        failDecoding(what, "is not a finite number");
    }
    return result;
}

bool asBool(const nlohmann::json& value, std::string_view what) {
    if (!value.is_boolean()) {
        failDecoding(what, fmt::format("must be a Boolean, not {}", typeName(value)));
    }
    return value.get<bool>();
}

std::string asString(const nlohmann::json& value, std::string_view what) {
    if (!value.is_string()) {
        failDecoding(what, fmt::format("must be a string, not {}", typeName(value)));
    }
    return value.get<std::string>();
}

Date asDate(const nlohmann::json& value, std::string_view what) {
    return Date(asDouble(value, what));
}

void requireObject(const nlohmann::json& object, std::string_view what) {
    if (!object.is_object()) {
        failDecoding(what, fmt::format("must be an object, not {}", typeName(object)));
    }
}

// Returns a pointer into the object, valid only while the object lives and the entry is not
// removed. A value that is not an object yields null too, so a required reader then reports the
// key as required; call requireObject() first for an error that names the real problem.
const nlohmann::json* optionalValue(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

// The reference points into the object passed in, so that must not be a temporary if the result is
// kept.
const nlohmann::json& requiredValue(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = optionalValue(object, key);
    if (value == nullptr) {
        failDecoding(key, "is required");
    }
    return *value;
}

std::int64_t requiredInt64(const nlohmann::json& object, std::string_view key) {
    return asInt64(requiredValue(object, key), key);
}

double requiredDouble(const nlohmann::json& object, std::string_view key) {
    return asDouble(requiredValue(object, key), key);
}

bool requiredBool(const nlohmann::json& object, std::string_view key) {
    return asBool(requiredValue(object, key), key);
}

std::string requiredString(const nlohmann::json& object, std::string_view key) {
    return asString(requiredValue(object, key), key);
}

Date requiredDate(const nlohmann::json& object, std::string_view key) {
    return asDate(requiredValue(object, key), key);
}

// Only the array itself is checked; its elements are left to the caller. An empty array passes.
const nlohmann::json& requiredArray(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json& value = requiredValue(object, key);
    if (!value.is_array()) {
        failDecoding(key, fmt::format("must be an array, not {}", typeName(value)));
    }
    return value;
}

// With key "n", both {} and {"n": null} give nullopt, but {"n": "5"} throws: a wrong type is an
// error, not an absent value.
std::optional<std::int64_t> optionalInt64(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = optionalValue(object, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    return asInt64(*value, key);
}

std::optional<std::uint64_t> optionalUInt64(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = optionalValue(object, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    return asUInt64(*value, key);
}

std::optional<double> optionalDouble(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = optionalValue(object, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    return asDouble(*value, key);
}

// Keeps an explicit false apart from a missing key.
std::optional<bool> optionalBool(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = optionalValue(object, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    return asBool(*value, key);
}

// An empty string counts as present and is returned as such, not as nullopt.
std::optional<std::string> optionalString(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = optionalValue(object, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    return asString(*value, key);
}

} // namespace voltaro::json
