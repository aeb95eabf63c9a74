#include "tallyhawk/utils/json.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "tallyhawk/utils/numbers.h"

namespace tallyhawk::utils {

namespace {

void append_unicode_escape(std::string& out, unsigned code) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\u%04x", code & 0xFFFFu);
    out += buffer;
}

// Decodes one UTF-8 sequence at `i`; invalid bytes decode as U+FFFD one byte at a time.
char32_t decode_utf8(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    // The lead byte sets the length: below 0x80 one byte, 0xC0 to 0xDF two, 0xE0 to 0xEF three,
    // and 0xF0 and above four.
    int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A stray continuation byte, a lead of 0xF8 or more, or a sequence running past the end yields
    // U+FFFD and advances one byte, so decoding always makes progress.
    if (lead >= 0xF8 || (lead >= 0x80 && lead < 0xC0) ||
        i + static_cast<std::size_t>(length) > text.size()) {
        ++i;
        return 0xFFFD;
    }
    // The mask keeps the payload bits of the lead: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    char32_t code = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (int k = 1; k < length; ++k) {
        const unsigned char next = byte(i + static_cast<std::size_t>(k));
        // A byte that is not a continuation byte also yields U+FFFD, for the lead alone; the next
        // call starts at the byte after the lead.
        if ((next & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        code = (code << 6) | (next & 0x3F);
    }
    i += static_cast<std::size_t>(length);
    return code;
}

void append_escaped_non_ascii(std::string& out, std::string_view text, std::size_t& i) {
    const char32_t code = decode_utf8(text, i);
    if (code >= 0x10000) {
        const char32_t v = code - 0x10000;
        append_unicode_escape(out, 0xD800 + (v >> 10));
        append_unicode_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
        append_unicode_escape(out, code);
    }
}

bool needs_escape(unsigned char c, bool ascii_only) {
    return c < 0x20 || c == '"' || c == '\\' || (c >= 0x80 && ascii_only);
}

// Whether any of the eight bytes of `word` needs an escape (see needs_escape). Large files are
// mostly texts without any, so they are passed over a word at a time.
bool word_needs_escape(std::uint64_t word, bool ascii_only) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
    // A zero byte borrows through its high bit in v - ONES while ~v keeps that bit, so the result
    // is non-zero exactly when some byte is zero. Using 0x20 in place of 1 flags bytes below 0x20,
    // and XOR with a repeated quote or backslash turns a matching byte into zero.
    const auto has_zero_byte = [](std::uint64_t v) { return (v - ONES) & ~v & HIGHS; };
    const std::uint64_t control = (word - ONES * 0x20) & ~word & HIGHS;  // a byte below 0x20
    const std::uint64_t quote = has_zero_byte(word ^ (ONES * '"'));
    const std::uint64_t backslash = has_zero_byte(word ^ (ONES * '\\'));
    // Only the yes-or-no answer is used, so byte order does not matter.
    return (control | quote | backslash | (ascii_only ? word & HIGHS : 0)) != 0;
}

// The position of the first character from `from` on that needs an escape; the text's size
// when none does.
std::size_t next_escape(std::string_view text, std::size_t from, bool ascii_only) {
    std::size_t i = from;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word = 0;
        // memcpy reads the eight bytes without any alignment requirement.
        std::memcpy(&word, text.data() + i, sizeof word);
        if (word_needs_escape(word, ascii_only)) {
            break;
        }
    }
    // This finishes a tail shorter than eight bytes, or finds the exact byte inside the word that
    // tripped the check.
    while (i < text.size() && !needs_escape(static_cast<unsigned char>(text[i]), ascii_only)) {
        ++i;
    }
    return i;
}

void append_string(std::string& out, std::string_view text, bool ascii_only) {
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        // Runs of characters written as they are go in one piece.
        const std::size_t run = next_escape(text, i, ascii_only);
        out.append(text.data() + i, run - i);
        i = run;
        if (i == text.size()) {
            break;
        }
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // A byte of 0x80 or more starts a UTF-8 sequence that is decoded and escaped as a whole;
        // decode_utf8 advances i itself, so this path skips the ++i.
        if (c >= 0x80 && ascii_only) {
            append_escaped_non_ascii(out, text, i);
            continue;
        }
        ++i;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20) {
                    append_unicode_escape(out, c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

// Builds the whole text in one string. write recurses once per nesting level, with depth counting
// the enclosing containers, and take moves the text out, so each writer serves a single call.
class Writer {
  public:
    explicit Writer(JsonStyle style) : m_style(style) {}

    void write(const Json& value, int depth) {
        switch (value.type()) {
            case Json::value_t::object:
                write_object(value, depth);
                break;
            case Json::value_t::array:
                write_array(value, depth);
                break;
            case Json::value_t::string:
                append_string(m_out, value.get_ref<const std::string&>(), ascii_only());
                break;
            case Json::value_t::boolean:
                m_out += value.get<bool>() ? "true" : "false";
                break;
            case Json::value_t::number_integer:
                m_out += std::to_string(value.get<std::int64_t>());
                break;
            case Json::value_t::number_unsigned:
                m_out += std::to_string(value.get<std::uint64_t>());
                break;
            case Json::value_t::number_float:
                write_float(value.get<double>());
                break;
            // Null, and any kind the switch does not name, prints as "null".
            default:
                m_out += "null";
                break;
        }
    }

    std::string take() { return std::move(m_out); }

  private:
    // Every style but pretty escapes non-ASCII text, and every style but compact indents, so a
    // style that is neither does both.
    bool ascii_only() const { return m_style != JsonStyle::pretty; }
    bool pretty() const { return m_style != JsonStyle::compact; }

    void write_float(double number) {
        // JSON has no literal for infinity or NaN, so these throw rather than write text that no
        // reader accepts.
        if (!std::isfinite(number)) {
            throw JsonWriteError("JSON has no form for an infinite or undefined number: " +
                                 format_float(number));
        }
        m_out += format_float(number);
    }

    void newline(int depth) {
        m_out.push_back('\n');
        // Indentation is two spaces per level, so a member at depth 2 starts a new line after four
        // spaces.
        m_out.append(static_cast<std::size_t>(depth) * 2, ' ');
    }

    void separator(bool first, int depth) {
        if (!first) {
            // Compact output keeps a blank after each comma, as in {"a": 1, "b": [1, 2]}; indented
            // output ends the line instead.
            m_out += pretty() ? "," : ", ";
        }
        if (pretty()) {
            newline(depth);
        }
    }

    void write_object(const Json& value, int depth) {
        // Empty containers print as "{}" or "[]" on one line, even when indenting.
        if (value.empty()) {
            m_out += "{}";
            return;
        }
        m_out.push_back('{');
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            separator(first, depth + 1);
            first = false;
            append_string(m_out, key, ascii_only());
            m_out += ": ";
            write(member, depth + 1);
        }
        // The closing bracket goes on its own line at the parent's indentation.
        if (pretty()) {
            newline(depth);
        }
        m_out.push_back('}');
    }

    void write_array(const Json& value, int depth) {
        if (value.empty()) {
            m_out += "[]";
            return;
        }
        m_out.push_back('[');
        bool first = true;
        for (const auto& element : value) {
            separator(first, depth + 1);
            first = false;
            write(element, depth + 1);
        }
        if (pretty()) {
            newline(depth);
        }
        m_out.push_back(']');
    }

    JsonStyle m_style;
    std::string m_out;
};

}  // namespace

std::string write_json(const Json& value, JsonStyle style) {
    Writer writer(style);
    writer.write(value, 0);
    return writer.take();
}

Json parse_json(std::string_view text) {
    return Json::parse(text.begin(), text.end());
}

Json parse_json(std::string_view text, std::size_t max_depth) {
    // Throwing from the parser callback aborts the parse, so text nested too deep is refused as
    // soon as the offending container opens.
    const Json::parser_callback_t limit_depth = [max_depth](int depth, Json::parse_event_t event,
                                                            Json&) {
        // `depth` counts the containers already open around the one that starts here.
        const bool opens =
            event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        // Example: with max_depth 2, "[[1]]" opens its inner array at depth 1 and passes, while
        // "[[[1]]]" opens its third array at depth 2 and throws. A max_depth of 0 refuses any
        // object or array.
        if (opens && static_cast<std::size_t>(depth) >= max_depth) {
            throw JsonDepthError("JSON nested deeper than " + std::to_string(max_depth) +
                                 " levels");
        }
        // Returning true keeps every parsed element.
        return true;
    };
    return Json::parse(text.begin(), text.end(), limit_depth);
}

std::optional<std::int64_t> json_int64(const Json& value) {
    constexpr double LOWER = -9223372036854775808.0;  // -2^63, exactly representable
    if (value.is_number_unsigned()) {  // checked first: unsigned numbers are integers too
        const auto unsigned_value = value.get<std::uint64_t>();
        // Unsigned values above 2^63 - 1 have no int64 form.
        if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(unsigned_value);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        // Fractions are cut toward zero, so 3.9 gives 3 and -3.9 gives -3; values of 2^63 or more
        // fall outside the range and give no result.
        const double truncated = std::trunc(value.get<double>());
        if (!(truncated >= LOWER && truncated < -LOWER)) {  // also false for NaN
            return std::nullopt;
        }
        return static_cast<std::int64_t>(truncated);
    }
    // Strings, booleans, null and containers give no integer.
    return std::nullopt;
}

const Json& json_null() {
    // A single instance is built on the first call, and its reference stays valid for the rest of
    // the program, so json_member can return it in place of a temporary.
    static const Json null_value;
    return null_value;
}

const Json& json_member(const Json& object, std::string_view key) {
    // A non-object or a missing key returns the shared null without throwing or inserting, so
    // nested lookups such as json_member(json_member(x, "a"), "b") need no checks in between.
    if (!object.is_object()) {
        return json_null();
    }
    const auto found = object.find(key);
    return found == object.end() ? json_null() : *found;
}

std::string json_quote(std::string_view text, bool ascii_only) {
    std::string out;
    append_string(out, text, ascii_only);
    return out;
}

void append_json_quoted(std::string& out, std::string_view text, bool ascii_only) {
    append_string(out, text, ascii_only);
}

}  // namespace tallyhawk::utils
