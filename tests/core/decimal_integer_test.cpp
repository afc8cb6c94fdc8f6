#include "core/decimal_integer.h"
#include "core/error_text.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace voltaro {
namespace {

TEST(DecimalInteger, WholeTextIsASignAndDigitsWithinSixtyFourBits) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"0", 0},
        {"+42", 42},
        {"-42", -42},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-5", std::nullopt},
        {"--5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"1.5", std::nullopt},
        {"0x10", std::nullopt},
        {"\xd9\xa3", std::nullopt}, // ARABIC-INDIC DIGIT THREE is not an ASCII digit
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseDecimalInteger(c.text), c.value) << '"' << c.text << '"';
    }
}

TEST(DecimalInteger, ScanReadsTheLeadingRunAndMovesPastIt) {
    struct Case {
        const char* text;
        std::size_t start;
        std::optional<std::int64_t> value;
        std::size_t end;
    } cases[] = {
        {"123 456", 0, 123, 3},
        {"123 456", 4, 456, 7},
        {"-7x", 0, -7, 2},
        {"+x", 0, std::nullopt, 1},
        {" 5", 0, std::nullopt, 0}, // no white space is skipped
        {"99999999999999999999 1", 0, std::nullopt, 20},
        {"12", 2, std::nullopt, 2},
    };
    for (const auto& c : cases) {
        std::size_t position = c.start;
        EXPECT_EQ(scanDecimalInteger(c.text, position), c.value) << '"' << c.text << '"';
        EXPECT_EQ(position, c.end) << '"' << c.text << '"';
    }
}

TEST(ErrorText, DescribesErrnoValues) {
    EXPECT_EQ(errorText(ENOENT), "No such file or directory");
    EXPECT_EQ(errorText(0x7fff), "Unknown error 32767");
}

} // namespace
} // namespace voltaro
