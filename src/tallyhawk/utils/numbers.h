#pragma once

#include <cstdint>
#include <string>

namespace tallyhawk::utils {

// The text form of a floating-point number used in every file and record we write:
// shortest round-trip digits, always a fractional part ("2.0"), exponent form below
// 1e-4 and from 1e16 ("1e-05", "1e+16"). Non-finite values give "nan", "inf", "-inf".
std::string format_float(double value);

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

}  // namespace tallyhawk::utils
