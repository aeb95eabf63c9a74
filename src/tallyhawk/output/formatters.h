#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "tallyhawk/utils/json.h"

namespace tallyhawk::output {

// The machine-readable document: two-space indent, one member per line, non-ASCII kept,
// no line break after the last brace. Throws utils::JsonWriteError on a non-finite number.
// Serves every JSON record we hand to people and tools (snapshot, warehouse, reports).
std::string format_json(const utils::Json& record);

// One "path=value" line per scalar, depth-first in key order (limits.five_hour.source.kind,
// local.model_distribution[0].family), no line break after the last line.
std::string format_text(const utils::Json& snapshot);

// One glanceable line: "claude 42.1% (8.0K/19.0K) | 1.2K/min | reset 15:00 | $1.23".
std::string format_compact(const utils::Json& snapshot);

// The default terminal title template.
inline constexpr std::string_view DEFAULT_TITLE_FORMAT = "{pct}% {plan}";

// A value for one title field. std::monostate is the missing value, which writes "--"
// whatever format specification the field carries.
using TitleValue = std::variant<std::monostate, std::int64_t, double, std::string>;

struct TitleValues {
    TitleValue pct;
    TitleValue plan;
    TitleValue used;
    TitleValue limit;
    TitleValue cost;
    TitleValue reset;
};

// A title template names a field other than pct, plan, used, limit, cost and reset.
class UnknownTitleKey : public std::invalid_argument {
  public:
    explicit UnknownTitleKey(std::string key);
    const std::string& key() const { return m_key; }

  private:
    std::string m_key;
};

// Fills `title_template` ("{pct:.0f}% {plan}", doubled braces for literal ones) with the
// six named values. A field without a specification writes the value's plain text form
// (42.1, 1200, pro); a specification follows the standard numeric mini-language, where an
// integer accepts the floating-point presentation types (f, e, g, %) too. Throws
// UnknownTitleKey for a field name outside the six, and fmt::format_error for a
// template that does not parse or a specification that does not fit its value.
std::string render_title_template(std::string_view title_template, const TitleValues& values);

// The title values of a snapshot (pct, used, limit, cost, plan, reset).
TitleValues title_values(const utils::Json& snapshot);

// render_title_template over title_values(snapshot).
std::string format_terminal_title(const utils::Json& snapshot,
                                  std::string_view title_template = DEFAULT_TITLE_FORMAT);

}  // namespace tallyhawk::output
