#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>

namespace tallyhawk::utils {

// The text form of a floating-point number used in every file and record we write:
// shortest round-trip digits, always a fractional part ("2.0"), exponent form below
// 1e-4 and from 1e16 ("1e-05", "1e+16"). Non-finite values give "nan", "inf", "-inf".
std::string format_float(double value);
// Appends format_float's text to `out`, without a text of its own: writers of large files
// call it for every number.
void append_float(std::string& out, double value);

// Rounds the exact binary value to `decimals` places, an exact tie going to the even digit.
double round_to(double value, int decimals);

// Fixed-decimal text with the same rounding as round_to ("%.2f" semantics).
std::string format_fixed(double value, int decimals);

// Inserts "," between groups of three digits of the integer part: 1234567.5 -> "1,234,567.5".
std::string group_thousands(std::string_view number_text);

// format_fixed with thousands separators: (1234.5, 2) -> "1,234.50".
std::string format_fixed_grouped(double value, int decimals);

// Integer with thousands separators: 1234567 -> "1,234,567".
std::string format_int_grouped(std::int64_t value);

// a + b held at the limits of the 64-bit range instead of overflowing. Every token sum goes
// through it: counts come from files anyone can edit, and a wrapped sum would turn a huge
// usage into a negative one.
constexpr std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
    if (b > 0 && a > MAX - b) {
        return MAX;
    }
    if (b < 0 && a < MIN - b) {
        return MIN;
    }
    return a + b;
}

// The saturating sum of `values`.
constexpr std::int64_t saturating_sum(std::initializer_list<std::int64_t> values) {
    std::int64_t sum = 0;
    for (const std::int64_t value : values) {
        sum = saturating_add(sum, value);
    }
    return sum;
}

}  // namespace tallyhawk::utils
