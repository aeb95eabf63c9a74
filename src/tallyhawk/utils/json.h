#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace tallyhawk::utils {

// Records that leave the analysis keep the order their keys were built in.
using Json = nlohmann::ordered_json;

enum class JsonStyle {
    pretty,        // two-space indent, one member per line, non-ASCII kept as UTF-8
    pretty_ascii,  // as pretty, non-ASCII written as \u escapes
    compact,       // one line, ", " and ": " separators, non-ASCII written as \u escapes
};

// Thrown when a value cannot be written as JSON (a non-finite number).
class JsonWriteError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Writes `value` as JSON text. Floating-point numbers use format_float; there is no
// line break after the last brace. Throws JsonWriteError for NaN or infinity.
std::string write_json(const Json& value, JsonStyle style = JsonStyle::pretty);

// Parses JSON text into an ordered value; throws nlohmann::json::parse_error on bad input.
Json parse_json(std::string_view text);

// Thrown by the depth-limited parse_json.
class JsonDepthError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Deepest nesting accepted in JSON that we did not just build ourselves (stored files,
// standard input, network answers); the documents we read are a few levels deep, and deeper
// input would make copying and writing it recurse without bound.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// As parse_json, but refuses values nested deeper than `max_depth` containers (throws
// JsonDepthError). Copying and writing a value recurse per level, so input from outside
// must not be able to exhaust the stack that way.
Json parse_json(std::string_view text, std::size_t max_depth);

// A JSON number (not a boolean) cut toward zero when it lies in the 64-bit range; otherwise
// absent. Numbers read from files go through it: converting a larger floating-point value
// to an integer is undefined.
std::optional<std::int64_t> json_int64(const Json& value);

// A null value that outlives every caller, for look-ups that find nothing.
const Json& json_null();

// The member `key` of `object`; json_null() when `object` is no object or has no such key.
// For records from outside or from other runs, which may lack keys.
const Json& json_member(const Json& object, std::string_view key);

// A JSON string literal for `text`, escaped as the style asks.
std::string json_quote(std::string_view text, bool ascii_only);
// As json_quote, appended to `out`: for writers that stream large documents piece by piece
// and must escape exactly as write_json does.
void append_json_quoted(std::string& out, std::string_view text, bool ascii_only);

}  // namespace tallyhawk::utils
