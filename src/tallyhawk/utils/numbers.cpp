/*
 * Turns doubles into text in two families. append_float and format_float give shortest round-trip
 * digits, choosing fixed or exponent notation by the decimal exponent. format_fixed gives a set
 * number of decimals, and round_to parses that text back into a double. group_thousands puts
 * commas into the leading integer digits of either kind of text, and the grouped formatters pair
 * it with format_fixed or std::to_string.
 */
#include "tallyhawk/utils/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

namespace tallyhawk::utils {

void append_float(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    if (value == 0.0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    // The shortest round-trip digits, as "-d.ddde-XX"; taken apart into digits and exponent.
    char text[64];
    // For 1234.5 this yields "1.2345e+03", taken apart into digits "12345" and exponent 3.
    const char* const end =
        std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
    const char* p = text;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[32];
    std::size_t count = 0;
    for (; *p != 'e'; ++p) {
        if (*p != '.') {
            digits[count++] = *p;
        }
    }
    // At least one digit always stays.
    while (count > 1 && digits[count - 1] == '0') {
        --count;
    }
    int exponent = 0;
    // A leading '+' is skipped because from_chars does not accept one.
    std::from_chars(p[1] == '+' ? p + 2 : p + 1, end, exponent);
    const std::string_view d(digits, count);
    // 0.00001 has exponent -5, giving "1e-05"; exponents below 10 get a leading zero for two
    // digits.
    if (exponent < -4 || exponent >= 16) {
        out += d[0];
        if (count > 1) {
            out += '.';
            out.append(d.substr(1));
        }
        out += exponent < 0 ? "e-" : "e+";
        const int magnitude = std::abs(exponent);
        if (magnitude < 10) {
            out += '0';
        }
        char power[8];
        out.append(power, std::to_chars(power, power + sizeof power, magnitude).ptr);
    } else if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(d);
    } else if (static_cast<std::size_t>(exponent) + 1 >= count) {
        out.append(d);
        out.append(static_cast<std::size_t>(exponent) + 1 - count, '0');
        out += ".0";
    } else {
        const auto point = static_cast<std::size_t>(exponent) + 1;
        out.append(d.substr(0, point));
        out += '.';
        out.append(d.substr(point));
    }
}

std::string format_float(double value) {
    std::string out;
    append_float(out, value);
    return out;
}

// Non-finite values come back unchanged. Rounding goes through format_fixed's text, so
// round_to(2.675, 2) is 2.67, because the stored binary value lies just below 2.675.
double round_to(double value, int decimals) {
    if (!std::isfinite(value)) {
        return value;
    }
    const std::string text = format_fixed(value, decimals);
    double rounded = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), rounded);
    return rounded;
}

std::string format_fixed(double value, int decimals) {
    // Rounds the exact binary value, ties to even, as glibc's printf does; to_chars does it
    // without printf's cost, and a dashboard formats hundreds of numbers every second.
    char text[128];
    // Fails when the text exceeds 128 bytes; 1e200 with 2 decimals needs about 204.
    if (const auto [end, error] =
            std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
        error == std::errc{}) {
        return std::string(text, end);
    }
    // The first call measures; the +1 makes room for snprintf's terminator, which is popped
    // afterwards.
    const int size = std::snprintf(nullptr, 0, "%.*f", decimals, value);  // too long for `text`
    std::string out(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(out.data(), out.size(), "%.*f", decimals, value);
    out.pop_back();
    return out;
}

std::string group_thousands(std::string_view number_text) {
    // An optional sign is kept, only the digits right after it are grouped, and the rest is
    // appended as is.
    std::size_t start =
        (!number_text.empty() && (number_text[0] == '-' || number_text[0] == '+')) ? 1 : 0;
    std::size_t end = start;
    while (end < number_text.size() && number_text[end] >= '0' && number_text[end] <= '9') {
        ++end;
    }
    std::string out(number_text.substr(0, start));
    const std::size_t length = end - start;
    for (std::size_t i = 0; i < length; ++i) {
        // "-1234567.50": length 7 puts commas before digit 1 and digit 4, giving "-1,234,567.50".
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
    // std::to_string handles the minimum int64 value with no negation, so its sign and digits are
    // grouped like any other.
    return group_thousands(std::to_string(value));
}

}  // namespace tallyhawk::utils
