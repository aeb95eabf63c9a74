#include "tallyhawk/utils/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tallyhawk::utils {

namespace {

struct ShortestDigits {
    bool negative = false;
    std::string digits;  // significant digits without leading/trailing zeros
    int exponent = 0;    // decimal exponent of the first digit
};

ShortestDigits shortest_digits(double value) {
    char buffer[64];
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string text(buffer, end);
    ShortestDigits out;
    std::size_t pos = 0;
    if (text[pos] == '-') {
        out.negative = true;
        ++pos;
    }
    const auto e = text.find('e');
    for (std::size_t i = pos; i < e; ++i) {
        if (text[i] != '.') {
            out.digits.push_back(text[i]);
        }
    }
    out.exponent = std::atoi(text.c_str() + e + 1);
    while (out.digits.size() > 1 && out.digits.back() == '0') {
        out.digits.pop_back();
    }
    return out;
}

std::string fixed_form(const ShortestDigits& d) {
    std::string out;
    const int count = static_cast<int>(d.digits.size());
    if (d.exponent < 0) {
        out = "0." + std::string(static_cast<std::size_t>(-d.exponent - 1), '0') + d.digits;
    } else if (d.exponent + 1 >= count) {
        out = d.digits + std::string(static_cast<std::size_t>(d.exponent + 1 - count), '0') + ".0";
    } else {
        out = d.digits.substr(0, static_cast<std::size_t>(d.exponent + 1)) + "." +
              d.digits.substr(static_cast<std::size_t>(d.exponent + 1));
    }
    return out;
}

std::string exponent_form(const ShortestDigits& d) {
    std::string out = d.digits.substr(0, 1);
    if (d.digits.size() > 1) {
        out += "." + d.digits.substr(1);
    }
    char exponent[16];
    std::snprintf(exponent, sizeof exponent, "e%c%02d", d.exponent < 0 ? '-' : '+',
                  std::abs(d.exponent));
    return out + exponent;
}

}  // namespace

std::string format_float(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    if (value == 0.0) {
        return std::signbit(value) ? "-0.0" : "0.0";
    }
    const ShortestDigits d = shortest_digits(value);
    const bool use_exponent = d.exponent < -4 || d.exponent >= 16;
    return (d.negative ? "-" : "") + (use_exponent ? exponent_form(d) : fixed_form(d));
}

double round_to(double value, int decimals) {
    if (!std::isfinite(value)) {
        return value;
    }
    return std::strtod(format_fixed(value, decimals).c_str(), nullptr);
}

std::string format_fixed(double value, int decimals) {
    // glibc's printf rounds the exact binary value, ties to even, which is the rule we want.
    const int size = std::snprintf(nullptr, 0, "%.*f", decimals, value);
    std::string out(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(out.data(), out.size(), "%.*f", decimals, value);
    out.pop_back();
    return out;
}

std::string group_thousands(std::string_view number_text) {
    std::size_t start =
        (!number_text.empty() && (number_text[0] == '-' || number_text[0] == '+')) ? 1 : 0;
    std::size_t end = start;
    while (end < number_text.size() && number_text[end] >= '0' && number_text[end] <= '9') {
        ++end;
    }
    std::string out(number_text.substr(0, start));
    const std::size_t length = end - start;
    for (std::size_t i = 0; i < length; ++i) {
        if (i > 0 && (length - i) % 3 == 0) {
            out.push_back(',');
        }
        out.push_back(number_text[start + i]);
    }
    out.append(number_text.substr(end));
    return out;
}

std::string format_fixed_grouped(double value, int decimals) {
    return group_thousands(format_fixed(value, decimals));
}

std::string format_int_grouped(std::int64_t value) {
    return group_thousands(std::to_string(value));
}

}  // namespace tallyhawk::utils
