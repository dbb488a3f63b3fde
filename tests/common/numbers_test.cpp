/*
 * Pins down which texts the number parsers accept, what they do beyond their range, and how exact
 * halves are rounded.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "common/numbers.h"

using namespace common;

TEST(ParseInt, ReadsAWholeNumber) {
    struct Case { const char* in; std::optional<int64_t> want; };
    const Case cases[] = {
        {"10", 10}, {" -3 ", -3}, {"+7", 7}, {"\t42\n", 42}, {"0", 0},
        {"", std::nullopt}, {"  ", std::nullopt}, {"abc", std::nullopt}, {"1.5", std::nullopt},
        {"1e3", std::nullopt}, {"--1", std::nullopt}, {"-", std::nullopt}, {"12 3", std::nullopt},
        {"0x10", std::nullopt},
        {"99999999999999999999", INT64_MAX},     // beyond 64 bits: saturates so clamps still clamp
        {"-99999999999999999999", INT64_MIN},
    };
    // Comparing optionals keeps a parsed 0 apart from no value, so "0" and unreadable text cannot
    // be confused.
    for (const auto& c : cases) EXPECT_EQ(parse_int(c.in), c.want) << "'" << c.in << "'";
}

TEST(ParseNumber, ReadsADecimalNumber) {
    EXPECT_EQ(parse_number(" 507.150 "), 507.15);
    EXPECT_EQ(parse_number("-12"), -12.0);
    EXPECT_EQ(parse_number("1e3"), 1000.0);
    EXPECT_EQ(parse_number(".5"), 0.5);
    EXPECT_FALSE(parse_number("---.---"));
    EXPECT_FALSE(parse_number(""));
    // As a hexadecimal float this would be 8, a form strtod accepts, so the parser has to refuse
    // it.
    EXPECT_FALSE(parse_number("0x1p3"));
    EXPECT_FALSE(parse_number("12abc"));
    EXPECT_TRUE(std::isinf(*parse_number("inf")));
}

TEST(RoundHalfEven, SendsExactHalvesToTheEvenNeighbour) {
    EXPECT_EQ(round_half_even(2.5), 2);
    EXPECT_EQ(round_half_even(3.5), 4);
    // -72.5 lies between -73 and -72 and goes to the even -72; rounding halves away from zero
    // would give -73.
    EXPECT_EQ(round_half_even(-72.5), -72);
    EXPECT_EQ(round_half_even(-73.5), -74);
    EXPECT_EQ(round_half_even(0.4999), 0);
    EXPECT_EQ(round_half_even(507150000.4), 507150000);
}
