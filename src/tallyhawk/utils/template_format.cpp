/*
 * Expands templates such as "{cost:>10.2f}" by splitting text into literal runs and fields, then
 * formatting each field's value. parse_template yields the pieces. render_template looks each
 * field up by name and hands it to format_template_value. That function parses the specification
 * into a FormatSpec and dispatches by value kind to format_text, format_integer or format_double.
 * Each of these builds a sign or prefix and a body, then finishes with pad or pad_number for fill,
 * alignment, width and digit grouping. Every error throws TemplateError, so a failed render
 * returns no partial text.
 */
#include "tallyhawk/utils/template_format.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>

#include "tallyhawk/utils/numbers.h"

namespace tallyhawk::utils {

namespace {

// How the format errors name the kind of value a field holds.
constexpr std::string_view TEXT_KIND = "text value";
constexpr std::string_view WHOLE_KIND = "whole number";
constexpr std::string_view DECIMAL_KIND = "decimal number";

// Widths and precisions beyond this would only build huge strings.
constexpr std::size_t MAX_WIDTH = 10000;

// Every parse and format error leaves through here.
[[noreturn]] void fail(const std::string& reason) {
    throw TemplateError(reason);
}

// ---- Splitting ----------------------------------------------------------------------------

TemplateField parse_field(std::string_view body) {
    // The name ends at the first '!' or ':'. For example, "cost!r:>8" gives the name "cost",
    // conversion 'r' and specification ">8".
    const auto name_end = body.find_first_of("!:");
    TemplateField field;
    field.name = std::string(body.substr(0, name_end));
    if (field.name.find('{') != std::string::npos) {
        fail("unexpected '{' in field name");
    }
    if (name_end == std::string_view::npos) {
        return field;
    }
    std::string_view rest = body.substr(name_end);
    // A conversion is exactly one character after '!', and only ':' may follow it.
    if (rest.front() == '!') {
        if (rest.size() < 2) {
            fail("end of string while looking for conversion specifier");
        }
        field.conversion = rest[1];
        rest.remove_prefix(2);
        if (!rest.empty() && rest.front() != ':') {
            fail("expected ':' after conversion specifier");
        }
    }
    if (!rest.empty()) {
        // At this point rest is empty or starts with ':', and substr(1) drops that colon.
        field.format_spec = std::string(rest.substr(1));
    }
    // field_end lets braces nest in the specification so that the field's end can be found, but
    // nested fields are then refused here.
    if (field.format_spec.find_first_of("{}") != std::string::npos) {
        fail("nested replacement fields are not supported");
    }
    return field;
}

// The position of the brace that closes the field opened at `open`. Braces may nest in the
// format specification but not in the field name.
std::size_t field_end(std::string_view text, std::size_t open) {
    // depth counts braces opened after the name, so "{a:{b}}" ends at its last brace.
    int depth = 1;
    bool in_name = true;
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '{' && in_name) {
            fail("unexpected '{' in field name");
        }
        if (c == '!' || c == ':') {
            in_name = false;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}' && --depth == 0) {
            return i;
        }
    }
    // Reached when the text ends inside a field, as in "{cost".
    fail("expected '}' before end of string");
}

// ---- UTF-8 helpers ------------------------------------------------------------------------

std::size_t code_point_length(unsigned char lead) {
    // The length comes from the lead byte alone. ASCII and stray continuation bytes both count as
    // 1, and the following bytes are not checked.
    if (lead >= 0xF0) {
        return 4;
    }
    if (lead >= 0xE0) {
        return 3;
    }
    return lead >= 0xC0 ? 2 : 1;
}

std::size_t code_point_count(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        // Counts each byte that is not a continuation byte (10xxxxxx), so the two-byte "é" counts
        // as one.
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    return count;
}

std::string_view first_code_points(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    // The min below clamps at the text's end when a lead byte promises more bytes than remain.
    while (at < text.size() && count-- > 0) {
        at += code_point_length(static_cast<unsigned char>(text[at]));
    }
    return text.substr(0, std::min(at, text.size()));
}

std::vector<char32_t> decode_utf8(std::string_view text) {
    std::vector<char32_t> points;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // A sequence cut off at the end of the text is decoded from the bytes that remain.
        const std::size_t length = std::min(code_point_length(lead), text.size() - i);
        // The lead keeps its low 7 - length bits. For example, a three-byte lead is masked with
        // 0xFF >> 4 = 0x0F.
        char32_t point = length == 1 ? lead : lead & (0xFF >> (length + 1));
        for (std::size_t k = 1; k < length; ++k) {
            point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        points.push_back(point);
        i += length;
    }
    return points;
}

void append_utf8(std::string& out, char32_t point) {
    // The byte count follows the point's range. For example, 0xE9 is below 0x800, so it becomes
    // 0xC3 0xA9.
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (point >> 18));
        out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

std::string hex_escape(char32_t point) {
    char buffer[16];
    if (point <= 0xFF) {
        std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(point));
    } else if (point <= 0xFFFF) {
        std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(point));
    } else {
        std::snprintf(buffer, sizeof buffer, "\\U%08x", static_cast<unsigned>(point));
    }
    return buffer;
}

// ---- Conversions --------------------------------------------------------------------------

std::string plain_text(const TemplateValue& value) {
    // Whole numbers use to_string and decimals use format_float. Any other value is read as a
    // string, since format_template_value has already handled the empty value.
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
        return std::to_string(*i);
    }
    if (const auto* d = std::get_if<double>(&value)) {
        return format_float(*d);
    }
    return std::get<std::string>(value);
}

// A quoted, escaped text literal; `ascii_only` also escapes every non-ASCII character.
std::string quote_text(std::string_view text, bool ascii_only) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // The quote is single unless the text has a single quote and no double quote. For example,
    // it's becomes "it's" with nothing escaped.
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    for (const char32_t point : decode_utf8(text)) {
        // Only the backslash and the chosen quote are escaped, so the other quote character passes
        // through unchanged.
        if (point == '\\' || point == static_cast<char32_t>(quote)) {
            out += '\\';
            out += static_cast<char>(point);
        } else if (point == '\t' || point == '\n' || point == '\r') {
            out += point == '\t' ? "\\t" : point == '\n' ? "\\n" : "\\r";
        } else if (point < 0x20 || point == 0x7F || (point >= 0x80 && point <= 0xA0) ||
                   (ascii_only && point >= 0x80)) {
            // Control characters, DEL and 0x80 to 0xA0 become hex escapes. Under 'a', every
            // non-ASCII point does too, so é becomes \xe9.
            out += hex_escape(point);
        } else {
            append_utf8(out, point);
        }
    }
    return out + quote;
}

std::string convert(const TemplateValue& value, char conversion) {
    switch (conversion) {
        case 's':
            // Under 'r' and 'a', only text values are quoted; numbers give the same plain text as
            // 's'.
            return plain_text(value);
        case 'r':
        case 'a':
            if (const auto* text = std::get_if<std::string>(&value)) {
                return quote_text(*text, conversion == 'a');
            }
            return plain_text(value);
        default:
            // Any other conversion letter is refused, so the switch never falls out without a
            // result.
            fail(std::string("Unknown conversion specifier ") + conversion);
    }
}

// ---- Format specifications
// -----------------------------------------------------------------------

struct FormatSpec {
    // Filled by parse_format_spec in the order fill, align, sign, z, #, 0, width, grouping,
    // precision, type. The char fields hold 0 when not given.
    std::string fill = " ";
    // This separates an explicit fill from the default, so that '0' replaces only an unspecified
    // fill.
    bool fill_given = false;
    char align = 0;
    char sign = 0;
    bool no_negative_zero = false;
    bool alternate = false;
    bool zero_pad = false;
    std::size_t width = 0;
    char grouping = 0;
    std::optional<std::size_t> precision;
    char type = 0;
};

bool is_align(char c) {
    return c == '<' || c == '>' || c == '=' || c == '^';
}

// Reads digits from `at` and moves it past them. It fails as soon as the value passes MAX_WIDTH,
// so "10001" is refused before any overflow.
std::size_t read_number(std::string_view format_spec, std::size_t& at) {
    std::size_t value = 0;
    while (at < format_spec.size() && format_spec[at] >= '0' && format_spec[at] <= '9') {
        value = value * 10 + static_cast<std::size_t>(format_spec[at++] - '0');
        if (value > MAX_WIDTH) {
            fail("Too many decimal digits in format string");
        }
    }
    return value;
}

FormatSpec parse_format_spec(std::string_view text, std::string_view type_name) {
    FormatSpec format_spec;
    std::size_t at = 0;
    // The fill may be one multi-byte character, so the alignment is looked for after a whole code
    // point. "é^10" fills with é, and "<^" centres with '<' as fill.
    const std::size_t fill_length =
        text.empty() ? 0 : code_point_length(static_cast<unsigned char>(text[0]));
    if (fill_length < text.size() && is_align(text[fill_length])) {
        format_spec.fill = std::string(text.substr(0, fill_length));
        format_spec.fill_given = true;
        format_spec.align = text[fill_length];
        at = fill_length + 1;
    } else if (!text.empty() && is_align(text[0])) {
        format_spec.align = text[0];
        at = 1;
    }
    if (at < text.size() && (text[at] == '+' || text[at] == '-' || text[at] == ' ')) {
        format_spec.sign = text[at++];
    }
    if (at < text.size() && text[at] == 'z') {
        format_spec.no_negative_zero = true;
        ++at;
    }
    if (at < text.size() && text[at] == '#') {
        format_spec.alternate = true;
        ++at;
    }
    if (at < text.size() && text[at] == '0') {
        format_spec.zero_pad = true;
        ++at;
    }
    format_spec.width = read_number(text, at);
    if (at < text.size() && (text[at] == ',' || text[at] == '_')) {
        format_spec.grouping = text[at++];
    }
    if (at < text.size() && text[at] == '.') {
        // digits_start lets the check below refuse a "." that has no digits after it.
        const std::size_t digits_start = ++at;
        format_spec.precision = read_number(text, at);
        if (at == digits_start) {
            fail("Format specifier missing precision");
        }
    }
    // At most one character, the type, may be left. For example, ">8.2fx" leaves "fx" and fails.
    if (text.size() - at > 1) {
        fail("Invalid format specifier '" + std::string(text) + "' for a " +
             std::string(type_name));
    }
    if (at < text.size()) {
        format_spec.type = text[at];
    }
    // A fill given before the '0' is kept, so "x<08" pads with x.
    if (format_spec.zero_pad && !format_spec.fill_given) {
        format_spec.fill = "0";
    }
    return format_spec;
}

std::string grouping_error(char grouping, char type) {
    return std::string("Cannot specify '") + grouping + "' with '" + type + "'.";
}

std::string pad(std::string_view sign_and_prefix, std::string_view body,
                const FormatSpec& format_spec, char default_align) {
    // An explicit alignment wins. Otherwise '0' turns the numeric default '>' into sign-aware '=',
    // while text, with default '<', stays left.
    const char align = format_spec.align != 0                         ? format_spec.align
                       : format_spec.zero_pad && default_align == '>' ? '='
                                                                      : default_align;
    // Width is measured in code points, not bytes.
    const std::size_t length = code_point_count(sign_and_prefix) + code_point_count(body);
    const std::size_t missing = format_spec.width > length ? format_spec.width - length : 0;
    auto fill = [&](std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) {
            out += format_spec.fill;
        }
        return out;
    };
    const std::string whole = std::string(sign_and_prefix) + std::string(body);
    switch (align) {
        case '<':
            return whole + fill(missing);
        case '^':
            // Centring puts the odd fill on the right, so 3 missing gives 1 left and 2 right.
            return fill(missing / 2) + whole + fill(missing - missing / 2);
        case '=':
            // '=' puts the fill between sign or prefix and digits. For example, "-" and "42" at
            // width 6 with fill 0 give "-00042".
            return std::string(sign_and_prefix) + fill(missing) + std::string(body);
        default:
            return fill(missing) + whole;
    }
}

std::string sign_text(bool negative, char sign) {
    if (negative) {
        return "-";
    }
    // For values that are not negative, '+' shows "+" and ' ' shows a space; '-' or no sign show
    // nothing.
    return sign == '+' ? "+" : sign == ' ' ? " " : "";
}

std::size_t leading_digits(std::string_view body, bool hex) {
    std::size_t end = 0;
    // isxdigit also matches 'e', so only decimal runs end at an exponent.
    while (end < body.size() && (hex ? std::isxdigit(static_cast<unsigned char>(body[end]))
                                     : std::isdigit(static_cast<unsigned char>(body[end])))) {
        ++end;
    }
    return end;
}

// Inserts `separator` every `group` digits in the leading run of digits of `body`
// (hexadecimal digits when `hex`, so an exponent's "e" ends a decimal run).
std::string group_digits(std::string_view body, char separator, std::size_t group,
                         bool hex = false) {
    const std::size_t end = leading_digits(body, hex);
    std::string out;
    for (std::size_t i = 0; i < end; ++i) {
        // A separator goes before position i when the digits left from i are a multiple of group.
        // With group 3, "1234567" gives "1,234,567".
        if (i > 0 && (end - i) % group == 0) {
            out += separator;
        }
        out += body[i];
    }
    return out + std::string(body.substr(end));
}

// Pads a number whose sign and base prefix are `prefix`. With grouping and sign-aware zero
// padding the padding zeros become digits and are grouped with the others.
std::string pad_number(const std::string& prefix, const std::string& body,
                       const FormatSpec& format_spec, std::size_t group, bool hex = false) {
    if (format_spec.grouping == 0) {
        return pad(prefix, body, format_spec, '>');
    }
    const char align = format_spec.align != 0 ? format_spec.align
                       : format_spec.zero_pad ? '='
                                              : '>';
    // With any other fill or alignment, the digits are grouped first and the grouped text is
    // padded normally.
    if (format_spec.fill != "0" || align != '=') {
        return pad(prefix, group_digits(body, format_spec.grouping, group, hex), format_spec, '>');
    }
    const std::size_t end = leading_digits(body, hex);
    std::string digits = body.substr(0, end);
    const std::string rest = body.substr(end);
    // fixed counts the sign or prefix and the part after the digits, such as decimals, an exponent
    // or '%'.
    const std::size_t fixed = prefix.size() + rest.size();
    const std::size_t wanted = format_spec.width > fixed ? format_spec.width - fixed : 0;
    // Zeros are prepended until the grouped length reaches the wanted width, and there is always
    // at least one digit. For example, "1234" at width 8 with ',' becomes "0,001,234".
    while (digits.empty() || digits.size() + (digits.size() - 1) / group < wanted) {
        digits.insert(digits.begin(), '0');
    }
    return prefix + group_digits(digits, format_spec.grouping, group, hex) + rest;
}

std::string format_text(std::string_view text, const FormatSpec& format_spec) {
    // Text accepts only the type 's' or no type; each numeric-only option below is refused.
    if (format_spec.type != 0 && format_spec.type != 's') {
        fail(std::string("Unknown format code '") + format_spec.type + "' for a " +
             std::string(TEXT_KIND));
    }
    if (format_spec.sign != 0) {
        fail("Sign not allowed in string format specifier");
    }
    if (format_spec.no_negative_zero) {
        fail("Negative zero coercion (z) not allowed in string format specifier");
    }
    if (format_spec.alternate) {
        fail("Alternate form (#) not allowed in string format specifier");
    }
    if (format_spec.grouping != 0) {
        fail(grouping_error(format_spec.grouping, 's'));
    }
    if (format_spec.align == '=') {
        fail("'=' alignment not allowed in string format specifier");
    }
    const std::string_view shown =
        format_spec.precision ? first_code_points(text, *format_spec.precision) : text;
    return pad("", shown, format_spec, '<');
}

// ---- Floating-point numbers ---------------------------------------------------------------

std::string printf_double(const char* format, int precision, double value) {
    // The first call only measures. The second writes into size + 1 bytes to leave room for the
    // NUL, which is then trimmed.
    const int size = std::snprintf(nullptr, 0, format, precision, value);
    std::string out(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(out.data(), out.size(), format, precision, value);
    out.resize(static_cast<std::size_t>(size));
    return out;
}

std::string strip_trailing_zeros(std::string body) {
    // Zeros are trimmed only from a mantissa that has a point. "1.500e+03" becomes "1.5e+03",
    // "2.000" becomes "2", and "100" stays.
    const auto exponent = body.find_first_of("eE");
    std::string mantissa = body.substr(0, exponent);
    const std::string tail = exponent == std::string::npos ? "" : body.substr(exponent);
    if (mantissa.find('.') != std::string::npos) {
        mantissa.erase(mantissa.find_last_not_of('0') + 1);
        if (mantissa.back() == '.') {
            mantissa.pop_back();
        }
    }
    return mantissa + tail;
}

// The "general" form with `precision` significant digits: the exponent form when the
// decimal exponent is below -4 or at least `switch_at`, fixed-point otherwise; trailing zeros
// go unless `alternate`. (Computed here: glibc's "%#g" loses a digit when rounding carries.)
std::string general_form(double magnitude, int precision, bool alternate, int switch_at) {
    // The exponent is taken after rounding to `precision` digits, so a carry is counted. For
    // example, 9.99 at 2 digits is 1.0e+01, with exponent 1.
    const std::string probe = printf_double("%.*e", precision - 1, magnitude);
    const int exponent = std::stoi(probe.substr(probe.find('e') + 1));
    std::string body =
        exponent < -4 || exponent >= switch_at
            ? printf_double(alternate ? "%#.*e" : "%.*e", precision - 1, magnitude)
            : printf_double(alternate ? "%#.*f" : "%.*f", precision - 1 - exponent, magnitude);
    return alternate ? body : strip_trailing_zeros(body);
}

// The form of a float without a type but with a precision: general, switching to the
// exponent form one digit earlier, with ".0" added to whole fixed-point numbers.
std::string general_with_dot(double magnitude, int precision, bool alternate) {
    // At precision 3, 123.0 has exponent 2, which reaches the switch point 2, so it shows as
    // 1.23e+02.
    std::string body = general_form(magnitude, precision, alternate, precision - 1);
    // A whole fixed-point result such as "12" becomes "12.0".
    if (body.find_first_of(".e") == std::string::npos) {
        body += ".0";
    }
    return body;
}

std::string float_body(double magnitude, const FormatSpec& format_spec) {
    // The precision defaults to 6 for the typed forms.
    const int precision = static_cast<int>(format_spec.precision.value_or(6));
    const bool upper =
        format_spec.type == 'E' || format_spec.type == 'F' || format_spec.type == 'G';
    if (!std::isfinite(magnitude)) {
        // Infinity and NaN skip printf. Their case follows E, F or G, and '%' still appends its
        // sign.
        const std::string word =
            std::isnan(magnitude) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
        return format_spec.type == '%' ? word + "%" : word;
    }
    switch (format_spec.type) {
        case 'f':
        case 'F':
            return printf_double(format_spec.alternate ? "%#.*f" : "%.*f", precision, magnitude);
        case 'e':
            return printf_double(format_spec.alternate ? "%#.*e" : "%.*e", precision, magnitude);
        case 'E':
            return printf_double(format_spec.alternate ? "%#.*E" : "%.*E", precision, magnitude);
        case 'g':
        case 'n':
            // 'n' is formatted the same as 'g', and a precision of 0 counts as 1.
            return general_form(magnitude, std::max(precision, 1), format_spec.alternate,
                                std::max(precision, 1));
        case 'G': {
            std::string body = general_form(magnitude, std::max(precision, 1),
                                            format_spec.alternate, std::max(precision, 1));
            std::replace(body.begin(), body.end(), 'e', 'E');
            return body;
        }
        case '%':
            // '%' scales by 100 in fixed-point, so 0.256 at ".1%" gives "25.6%".
            return printf_double(format_spec.alternate ? "%#.*f" : "%.*f", precision,
                                 magnitude * 100) +
                   "%";
        default:
            break;
    }
    // With neither a type nor a precision, the shortest form from format_float is used.
    if (!format_spec.precision) {
        std::string shortest = format_float(magnitude);
        // The alternate form always shows the decimal point: 1e-07 becomes 1.e-07.
        if (format_spec.alternate && shortest.find('.') == std::string::npos) {
            shortest.insert(shortest.find('e'), ".");
        }
        return shortest;
    }
    // A precision without a type uses the general form with ".0" kept.
    return general_with_dot(magnitude, std::max(precision, 1), format_spec.alternate);
}

// Only the mantissa counts, and the body carries no sign. "0.00e+05" and "0.0%" are zero, while
// "0.01" is not.
bool is_zero_text(std::string_view body) {
    for (const char c : body) {
        if (c == 'e' || c == 'E' || c == '%') {
            break;
        }
        if (c >= '1' && c <= '9') {
            return false;
        }
    }
    return true;
}

std::string format_double(double value, const FormatSpec& format_spec) {
    constexpr std::string_view types = "eEfFgGn%";
    if (format_spec.type != 0 && types.find(format_spec.type) == std::string_view::npos) {
        fail(std::string("Unknown format code '") + format_spec.type + "' for a " +
             std::string(DECIMAL_KIND));
    }
    if (format_spec.grouping != 0 && format_spec.type == 'n') {
        fail(grouping_error(format_spec.grouping, 'n'));
    }
    // The body is built from the magnitude, and the sign is handled separately so that '=' padding
    // can go between them.
    std::string body = float_body(std::fabs(value), format_spec);
    // signbit also catches -0.0, while NaN never shows '-'.
    bool negative = std::signbit(value) && !std::isnan(value);
    // With 'z', a value that rounds to zero loses its sign, so -0.001 at "z.2f" gives "0.00".
    if (negative && format_spec.no_negative_zero && is_zero_text(body)) {
        negative = false;
    }
    // Infinity and NaN are padded but never grouped.
    if (!std::isfinite(value)) {
        return pad(sign_text(negative, format_spec.sign), body, format_spec, '>');
    }
    return pad_number(sign_text(negative, format_spec.sign), body, format_spec, 3);
}

// ---- Integers -----------------------------------------------------------------------------

std::string to_base(std::uint64_t magnitude, int base, bool upper) {
    // Digits are produced least significant first and inserted at the front. The do-while makes
    // zero give "0".
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[magnitude % static_cast<unsigned>(base)]);
        magnitude /= static_cast<unsigned>(base);
    } while (magnitude != 0);
    return out;
}

std::string format_character(std::int64_t value, const FormatSpec& format_spec) {
    if (format_spec.sign != 0) {
        fail("Sign not allowed with integer format specifier 'c'");
    }
    if (format_spec.alternate) {
        fail("Alternate form (#) not allowed with integer format specifier 'c'");
    }
    if (format_spec.grouping != 0) {
        fail(grouping_error(format_spec.grouping, 'c'));
    }
    // Only points below 0x110000, the Unicode range, are accepted.
    if (value < 0 || value >= 0x110000) {
        fail("%c arg not in range(0x110000)");
    }
    std::string body;
    append_utf8(body, static_cast<char32_t>(value));
    return pad("", body, format_spec, '>');
}

std::string format_integer(std::int64_t value, const FormatSpec& format_spec) {
    constexpr std::string_view float_types = "eEfFgG%";
    // A float type converts the whole number to a double first, so 5 at ".1f" gives "5.0".
    if (format_spec.type != 0 && float_types.find(format_spec.type) != std::string_view::npos) {
        return format_double(static_cast<double>(value), format_spec);
    }
    constexpr std::string_view int_types = "bcdoxXn";
    if (format_spec.type != 0 && int_types.find(format_spec.type) == std::string_view::npos) {
        fail(std::string("Unknown format code '") + format_spec.type + "' for a " +
             std::string(WHOLE_KIND));
    }
    if (format_spec.precision) {
        fail("Precision not allowed in integer format specifier");
    }
    if (format_spec.no_negative_zero) {
        fail("Negative zero coercion (z) not allowed in integer format specifier");
    }
    if (format_spec.type == 'c') {
        return format_character(value, format_spec);
    }
    const bool binary_like = format_spec.type == 'b' || format_spec.type == 'o' ||
                             format_spec.type == 'x' || format_spec.type == 'X';
    // Grouping is refused with 'n', and ',' is refused with b, o, x and X. '_' is allowed with
    // those.
    if (format_spec.grouping != 0 &&
        (format_spec.type == 'n' || (format_spec.grouping == ',' && binary_like))) {
        fail(grouping_error(format_spec.grouping, format_spec.type));
    }
    const int base = format_spec.type == 'b'   ? 2
                     : format_spec.type == 'o' ? 8
                     : binary_like             ? 16
                                               : 10;
    const std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    std::string body = to_base(magnitude, base, format_spec.type == 'X');
    std::string prefix = sign_text(value < 0, format_spec.sign);
    if (format_spec.alternate && base != 10) {
        prefix += base == 2 ? "0b" : base == 8 ? "0o" : format_spec.type == 'X' ? "0X" : "0x";
    }
    // Base 10 groups by 3 and the other bases by 4, and hex lets a to f count as digits. For
    // example, 255 at "#_b" gives "0b1111_1111".
    return pad_number(prefix, body, format_spec, base == 10 ? 3 : 4, base == 16);
}

std::string_view type_name(const TemplateValue& value) {
    if (std::holds_alternative<std::int64_t>(value)) {
        return WHOLE_KIND;
    }
    return std::holds_alternative<double>(value) ? DECIMAL_KIND : TEXT_KIND;
}

}  // namespace

// Each piece holds the literal before a field and that field, and a trailing literal gets a piece
// with no field. "{{" and "}}" become single braces.
std::vector<TemplatePiece> parse_template(std::string_view text) {
    std::vector<TemplatePiece> pieces;
    std::string literal;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool doubled = i + 1 < text.size() && text[i + 1] == c;
        // Doubled braces are tested first, so "{{" never opens a field.
        if ((c == '{' || c == '}') && doubled) {
            literal += c;
            ++i;
        } else if (c == '}') {
            fail("Single '}' encountered in format string");
        } else if (c == '{') {
            // A '{' at the very end cannot open a field.
            if (i + 1 == text.size()) {
                fail("Single '{' encountered in format string");
            }
            const std::size_t end = field_end(text, i);
            // The field body excludes both braces, and the literal is moved into the piece and
            // then cleared for the next run.
            pieces.push_back({std::move(literal), parse_field(text.substr(i + 1, end - i - 1))});
            literal.clear();
            // The loop's ++i then steps past the closing brace.
            i = end;
        } else {
            literal += c;
        }
    }
    if (!literal.empty()) {
        pieces.push_back({std::move(literal), std::nullopt});
    }
    return pieces;
}

std::string format_template_value(const TemplateValue& value, std::optional<char> conversion,
                                  std::string_view spec_text) {
    // An empty value shows "--" whatever its specification, which is not even parsed.
    if (std::holds_alternative<std::monostate>(value)) {
        return "--";
    }
    // A converted value is formatted as text, so numeric options are refused; "{n!s:.2f}" fails.
    if (conversion) {
        return format_text(convert(value, *conversion), parse_format_spec(spec_text, TEXT_KIND));
    }
    // type_name only picks the value kind named in the error message.
    const FormatSpec format_spec = parse_format_spec(spec_text, type_name(value));
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
        return format_integer(*i, format_spec);
    }
    if (const auto* d = std::get_if<double>(&value)) {
        return format_double(*d, format_spec);
    }
    return format_text(std::get<std::string>(value), format_spec);
}

std::string render_template(std::string_view text,
                            const std::map<std::string, TemplateValue, std::less<>>& values) {
    std::string out;
    // The whole template is parsed before any field is looked up, so a syntax error fails before
    // any value is needed.
    for (const auto& piece : parse_template(text)) {
        out += piece.literal;
        if (!piece.field) {
            continue;
        }
        // Names are matched exactly, and a field with no value aborts the whole render.
        const auto found = values.find(piece.field->name);
        if (found == values.end()) {
            fail("no value for field '" + piece.field->name + "'");
        }
        out +=
            format_template_value(found->second, piece.field->conversion, piece.field->format_spec);
    }
    return out;
}

}  // namespace tallyhawk::utils
