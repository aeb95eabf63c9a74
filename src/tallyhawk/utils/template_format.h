#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tallyhawk::utils {

// Templates with replacement fields in the common "{name!conversion:format_spec}" syntax:
// doubled braces are literal braces, conversions are r, s and a, and the
// format specification is [[fill]align][sign][z][#][0][width][,|_][.precision][type].

// A template that cannot be split, or a value that its field cannot format.
class TemplateError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct TemplateField {
    std::string name;
    std::optional<char> conversion;
    std::string format_spec;
};

struct TemplatePiece {
    std::string literal;                 // text before the field, braces undoubled
    std::optional<TemplateField> field;  // absent for trailing text
};

// Splits `text` into literal text and fields. Throws TemplateError ("Single '}'
// encountered in format string", ...) when the braces do not pair.
std::vector<TemplatePiece> parse_template(std::string_view text);

// A value for a field. monostate is the missing value: it renders as "--" under any
// conversion and format specification.
using TemplateValue = std::variant<std::monostate, std::int64_t, double, std::string>;

// Formats one value under a conversion and a format specification; throws TemplateError with the
// reason ("Unknown format code 'f' for a text value", ...).
std::string format_template_value(const TemplateValue& value, std::optional<char> conversion,
                                  std::string_view format_spec);

// Fills the template; a field whose name is not in `values` throws TemplateError.
std::string render_template(std::string_view text,
                            const std::map<std::string, TemplateValue, std::less<>>& values);

}  // namespace tallyhawk::utils
