#include "tallyhawk/utils/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tallyhawk::utils {
namespace {

TEST(FormatFloat, MatchesTheShortestRoundTripForm) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0.1, "0.1"},
        {2.0, "2.0"},
        {0.0, "0.0"},
        {-1.5, "-1.5"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {1.5e-07, "1.5e-07"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {9999999999999998.0, "9999999999999998.0"},
        {123456789.125, "123456789.125"},
        {1e22, "1e+22"},
        {0.30000000000000004, "0.30000000000000004"},
        {1.23e-100, "1.23e-100"},
        {100.0, "100.0"},
        {-0.0, "-0.0"},
        {0.001, "0.001"},
        {-0.00012, "-0.00012"},
        {1e15, "1000000000000000.0"},
        {1234.5678, "1234.5678"},
        {-2.5e-300, "-2.5e-300"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_float(c.value), c.text) << c.text;
        std::string appended = "[";
        append_float(appended, c.value);
        EXPECT_EQ(appended, std::string("[") + c.text) << c.text;
    }
    EXPECT_EQ(format_float(std::numeric_limits<double>::quiet_NaN()), "nan");
    EXPECT_EQ(format_float(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(RoundTo, RoundsTheExactValueTiesToEven) {
    struct Case {
        double value;
        int decimals;
        double expected;
    };
    const Case cases[] = {
        {2.675, 2, 2.67},  // 2.675 is stored just below the tie
        {0.125, 2, 0.12},  // exact tie goes to even
        {0.375, 2, 0.38},         {2.5, 0, 2.0},         {3.5, 0, 4.0}, {-0.125, 2, -0.12},
        {1.0000005, 6, 1.000001}, {12.3456789, 1, 12.3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_to(c.value, c.decimals), c.expected) << c.value << " @" << c.decimals;
    }
}

// Every figure on a screen, a report and a state file is formatted here; printf's "%.*f" is
// the rule, including its ties to even on the exact binary value and very large numbers.
TEST(FormatFixed, WritesWhatPrintfWrites) {
    const auto printf_text = [](double value, int decimals) {
        char text[512];
        std::snprintf(text, sizeof text, "%.*f", decimals, value);
        return std::string(text);
    };
    std::vector<double> values = {0.0,
                                  -0.0,
                                  0.125,
                                  2.675,
                                  0.5,
                                  1.5,
                                  -2.5,
                                  999.995,
                                  1e21,
                                  -1e22,
                                  1e300,
                                  5e-324,
                                  123456789.125,
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN()};
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> exponent(-8.0, 12.0);
    for (int i = 0; i < 2000; ++i) {
        const double magnitude = std::pow(10.0, exponent(random));
        values.push_back(i % 2 == 0 ? magnitude : -magnitude);
        values.push_back(std::round(magnitude * 1000.0) / 1000.0 + 0.0005);  // near a tie
    }
    for (const double value : values) {
        for (const int decimals : {0, 1, 2, 4, 6}) {
            ASSERT_EQ(format_fixed(value, decimals), printf_text(value, decimals))
                << value << " @" << decimals;
        }
    }
}

TEST(SaturatingAdd, HoldsAtTheLimitsOfTheRange) {
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::int64_t a, b, expected;
    };
    const Case cases[] = {
        {2, 3, 5},       {MAX, 1, MAX},  {MAX - 1, 1, MAX},  {MAX, MAX, MAX}, {MIN, -1, MIN},
        {MIN, MIN, MIN}, {MIN, MAX, -1}, {MAX, -1, MAX - 1}, {-5, 3, -2},     {MIN + 1, -1, MIN},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(saturating_add(c.a, c.b), c.expected) << c.a << " + " << c.b;
        EXPECT_EQ(saturating_add(c.b, c.a), c.expected) << c.b << " + " << c.a;
    }
    EXPECT_EQ(saturating_sum({5'000'000'000'000'000'000, 5'000'000'000'000'000'000, -1}), MAX - 1);
    EXPECT_EQ(saturating_sum({}), 0);
}

TEST(Grouping, InsertsThousandsSeparators) {
    EXPECT_EQ(format_int_grouped(0), "0");
    EXPECT_EQ(format_int_grouped(999), "999");
    EXPECT_EQ(format_int_grouped(1000), "1,000");
    EXPECT_EQ(format_int_grouped(-1234567), "-1,234,567");
    EXPECT_EQ(format_fixed_grouped(1234567.891, 2), "1,234,567.89");
    EXPECT_EQ(format_fixed_grouped(999.996, 2), "1,000.00");  // the carry opens a new group
    EXPECT_EQ(format_fixed(0.5, 0), "0");
}

}  // namespace
}  // namespace tallyhawk::utils
