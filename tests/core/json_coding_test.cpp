#include "core/json_coding.h"

#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace voltaro {
namespace {

using Json = nlohmann::json;

TEST(JsonCodingTest, IntegerReadersAreStrict) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> asSigned;
        std::optional<std::uint64_t> asUnsigned;
    };
    const Case cases[] = {
        {"5", 5, 5U},
        {"0", 0, 0U},
        {"-0", 0, 0U},
        {"-5", -5, std::nullopt},
        {"9223372036854775807", INT64_MAX, 9223372036854775807ULL},
        {"9223372036854775808", std::nullopt, 9223372036854775808ULL},
        {"18446744073709551615", std::nullopt, UINT64_MAX},
        {"-9223372036854775808", INT64_MIN, std::nullopt},
        {"1.5", std::nullopt, std::nullopt},
        {"2.0", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt},
        {"\"5\"", std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const Json value = Json::parse(c.text);
        if (c.asSigned) {
            EXPECT_EQ(voltaro::json::asInt64(value, "v"), *c.asSigned) << c.text;
        } else {
            EXPECT_THROW(voltaro::json::asInt64(value, "v"), JsonDecodingError) << c.text;
        }
        if (c.asUnsigned) {
            EXPECT_EQ(voltaro::json::asUInt64(value, "v"), *c.asUnsigned) << c.text;
        } else {
            EXPECT_THROW(voltaro::json::asUInt64(value, "v"), JsonDecodingError) << c.text;
        }
    }
}

TEST(JsonCodingTest, ScalarReadersCheckTheType) {
    EXPECT_EQ(voltaro::json::asDouble(Json(3), "v"), 3.0);
    EXPECT_EQ(voltaro::json::asDouble(Json(-0.25), "v"), -0.25);
    EXPECT_THROW(voltaro::json::asDouble(Json("3"), "v"), JsonDecodingError);
    EXPECT_THROW(voltaro::json::asDouble(Json(std::numeric_limits<double>::quiet_NaN()), "v"),
                 JsonDecodingError);
    EXPECT_TRUE(voltaro::json::asBool(Json(true), "v"));
    EXPECT_THROW(voltaro::json::asBool(Json(1), "v"), JsonDecodingError);
    EXPECT_THROW(voltaro::json::asBool(Json("true"), "v"), JsonDecodingError);
    EXPECT_EQ(voltaro::json::asString(Json("x"), "v"), "x");
    EXPECT_THROW(voltaro::json::asString(Json(1), "v"), JsonDecodingError);
    EXPECT_EQ(voltaro::json::asDate(Json(12.5), "v"), Date(12.5));
}

TEST(JsonCodingTest, RequiredAndOptionalKeys) {
    const Json object = {{"n", 4}, {"z", nullptr}, {"s", "text"}};
    EXPECT_EQ(voltaro::json::requiredInt64(object, "n"), 4);
    EXPECT_THROW(voltaro::json::requiredInt64(object, "z"), JsonDecodingError);
    EXPECT_THROW(voltaro::json::requiredInt64(object, "missing"), JsonDecodingError);
    EXPECT_THROW(voltaro::json::requiredArray(object, "s"), JsonDecodingError);
    EXPECT_EQ(voltaro::json::optionalInt64(object, "z"), std::nullopt);
    EXPECT_EQ(voltaro::json::optionalInt64(object, "missing"), std::nullopt);
    EXPECT_THROW(voltaro::json::optionalInt64(object, "s"), JsonDecodingError);
    EXPECT_EQ(voltaro::json::optionalString(object, "s"), "text");

    try {
        voltaro::json::requiredBool(object, "flag");
        FAIL() << "no error";
    } catch (const JsonDecodingError& error) {
        EXPECT_STREQ(error.what(), "\"flag\" is required");
    }
}

TEST(JsonCodingTest, EncodingRefusesNonFiniteDoubles) {
    Json object = Json::object();
    voltaro::json::putDouble(object, "w", 1.5);
    voltaro::json::putOptionalDouble(object, "absent", std::nullopt);
    EXPECT_EQ(object, Json({{"w", 1.5}}));
    for (double bad :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(voltaro::json::putDouble(object, "w", bad), JsonEncodingError);
        EXPECT_THROW(voltaro::json::putOptionalDouble(object, "w", bad), JsonEncodingError);
    }
    EXPECT_EQ(object, Json({{"w", 1.5}}));
}

} // namespace
} // namespace voltaro
