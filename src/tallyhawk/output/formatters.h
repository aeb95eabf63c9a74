#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "tallyhawk/utils/json.h"
#include "tallyhawk/utils/template_format.h"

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

using TitleValues = std::map<std::string, utils::TemplateValue, std::less<>>;

// The six title values of a snapshot: pct, used, limit and cost (the missing value when
// null or not finite), plan ("unknown" when empty) and reset (HH:MM of the five-hour reset,
// "--:--" without one).
TitleValues title_values(const utils::Json& snapshot);

// Fills `title_template` ("{pct:.0f}% {plan}") with the snapshot's title values, in the
// same template language that the --title-format check accepts. The missing value writes
// "--" under every format specification. Throws utils::TemplateError for a template that
// names an unknown field or does not format (the option check refuses those earlier).
std::string format_terminal_title(const utils::Json& snapshot,
                                  std::string_view title_template = DEFAULT_TITLE_FORMAT);

}  // namespace tallyhawk::output
