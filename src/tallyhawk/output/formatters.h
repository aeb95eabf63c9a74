#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "tallyhawk/output/snapshot.h"
#include "tallyhawk/utils/json.h"
#include "tallyhawk/utils/template_format.h"

namespace tallyhawk::output {

// The machine-readable document: two-space indent, one member per line, non-ASCII kept,
// no line break after the last brace. Throws utils::JsonWriteError on a non-finite number.
// Serves every JSON record we hand to people and tools (snapshot, warehouse, reports).
std::string format_json(const utils::Json& record);
// The snapshot's JSON form (to_json) as such a document.
std::string format_json(const UsageSnapshot& snapshot);

// One "path=value" line per scalar, depth-first in key order (limits.five_hour.source.kind,
// local.model_distribution[0].family), no line break after the last line.
std::string format_text(const utils::Json& record);
// The snapshot's JSON form (to_json) as such lines.
std::string format_text(const UsageSnapshot& snapshot);

// What the burn rate of the snapshot (local.burn_rate_tokens_per_minute, the active block's
// average since its start) counts; every screen that shows that figure labels it so.
inline constexpr std::string_view BURN_RATE_UNIT = "tokens/min incl. cache";

// How every surface says that the five-hour limit is already reached.
inline constexpr std::string_view LIMIT_REACHED_TEXT = "limit reached";

// How the clock of a reset time is written: "15:00", or with the 12-hour clock "3:00 PM"
// (--time-format), in the reset text's own offset.
struct ClockFormat {
    bool twelve_hour = false;
};

// The clock format of a --time-format value ("12h" or "24h").
ClockFormat clock_format_of(std::string_view time_format);

// One glanceable line: "claude 42.1% (8.0K/19.0K) | 1.2K tokens/min incl. cache | reset 15:00
// | out Today 16:40 | $1.23". The forecast part is left out without a forecast.
std::string format_compact(const UsageSnapshot& snapshot, ClockFormat clock = {});

// Whether the snapshot says that the limit is reached (status "limit_hit", or the forecast's
// "limit hit"): then no surface shows a run-out time.
bool forecast_limit_reached(const UsageSnapshot& snapshot);

// The forecast as the compact line and the title show it: "out Today 16:40" (the UTC wording
// of forecast.display, its clock as `clock` writes it), LIMIT_REACHED_TEXT, or "" without a
// forecast.
std::string forecast_text(const UsageSnapshot& snapshot, ClockFormat clock = {});

// The default terminal title template.
inline constexpr std::string_view DEFAULT_TITLE_FORMAT = "{pct}% {plan}";

using TitleValues = std::map<std::string, utils::TemplateValue, std::less<>>;

// The seven title values of a snapshot: pct, used, limit and cost (the missing value when
// absent or not finite), plan ("unknown" when empty), reset (HH:MM of the five-hour reset,
// "--:--" without one) and eta (the forecast as the compact line words it, without "out ":
// "Today 16:40" or "limit reached"; the missing value without a forecast).
TitleValues title_values(const UsageSnapshot& snapshot, ClockFormat clock = {});

// Fills `title_template` ("{pct:.0f}% {plan}") with the snapshot's title values, in the
// same template language that the --title-format check accepts. The missing value writes
// "--" under every format specification. Throws utils::TemplateError for a template that
// names an unknown field or does not format (the option check refuses those earlier).
std::string format_terminal_title(const UsageSnapshot& snapshot,
                                  std::string_view title_template = DEFAULT_TITLE_FORMAT,
                                  ClockFormat clock = {});

}  // namespace tallyhawk::output
