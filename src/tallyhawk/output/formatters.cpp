/*
 * Renders usage snapshots and JSON records in four forms: pretty JSON, one "path=value" line per
 * scalar, a single compact status line, and a terminal title filled from a template. Snapshots are
 * converted with to_json before the first two forms. The compact line and the title share
 * forecast_text, reset_text and the clock helpers, which rewrite HH:MM times in twelve-hour form
 * when the ClockFormat asks for it. Unknown or non-finite numbers become placeholders such as "--"
 * or the template's missing value.
 */
#include "tallyhawk/output/formatters.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "tallyhawk/utils/numbers.h"
#include "tallyhawk/utils/time_utils.h"

namespace tallyhawk::output {

using utils::Json;

namespace {

// ---- text form ----------------------------------------------------------------------

void append_escaped(std::string& out, const std::string& text) {
    // A newline inside a value is written as backslash-n and a literal backslash is doubled,
    // keeping the two apart and each value on one line.
    for (const char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
}

void append_scalar(std::string& out, const Json& value) {
    if (value.is_null()) {
        out += "null";
    } else if (value.is_boolean()) {
        // Booleans print as True and False; strings print unquoted after escaping.
        out += value.get<bool>() ? "True" : "False";
    } else if (value.is_number_float()) {
        out += utils::format_float(value.get<double>());
    } else if (value.is_number_unsigned()) {
        out += std::to_string(value.get<std::uint64_t>());
    } else if (value.is_number_integer()) {
        out += std::to_string(value.get<std::int64_t>());
    } else if (value.is_string()) {
        append_escaped(out, value.get_ref<const std::string&>());
    } else {
        out += value.dump();  // binary values never occur in our records
    }
}

void append_text_lines(std::string& out, const Json& value, std::string& path) {
    // path is one buffer shared down the recursion: each child appends its key or index and is cut
    // back to base afterwards. Example: {"a":{"b":1},"c":[true]} gives the lines a.b=1 and
    // c[0]=True. Empty objects and arrays emit nothing, and a scalar root gives "=value".
    const std::size_t base = path.size();
    if (value.is_object()) {
        for (const auto& [key, child] : value.items()) {
            // Top-level keys get no leading dot.
            if (base != 0) {
                path += '.';
            }
            path += key;
            append_text_lines(out, child, path);
            path.resize(base);
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            path += '[' + std::to_string(i) + ']';
            append_text_lines(out, value[i], path);
            path.resize(base);
        }
    } else {
        // Newlines separate lines but do not end the last one.
        if (!out.empty()) {
            out += '\n';
        }
        out += path;
        out += '=';
        append_scalar(out, value);
    }
}

// ---- compact line -------------------------------------------------------------------

std::optional<double> finite(std::optional<double> value) {
    // Treats NaN and infinities like an absent value.
    return value && std::isfinite(*value) ? value : std::nullopt;
}

std::string abbreviate(double n) {
    // Examples: 1,234,567 gives 1.2M, 1,500 gives 1.5K, and 999.9 is truncated to 999.
    if (n >= 1'000'000.0) {
        return utils::format_fixed(n / 1'000'000.0, 1) + "M";
    }
    if (n >= 1000.0) {
        return utils::format_fixed(n / 1000.0, 1) + "K";
    }
    return std::to_string(static_cast<std::int64_t>(n));
}

// "15:00" as `clock` writes it; anything that is not HH:MM stays as it is.
std::string clock_text(const std::string& hh_mm, ClockFormat clock) {
    int hour = 0;
    int minute = 0;
    // Only a five-character HH:MM in twelve-hour mode is converted. In 24-hour mode, or for text
    // such as "--:--" that does not parse, the input comes back unchanged.
    if (!clock.twelve_hour || hh_mm.size() != 5 ||
        std::sscanf(hh_mm.c_str(), "%2d:%2d", &hour, &minute) != 2) {
        return hh_mm;
    }
    // The hour and minute become a local time on the epoch's first day, so format_display_time can
    // write that time of day.
    const std::chrono::local_time<std::chrono::microseconds> wall{std::chrono::hours(hour) +
                                                                  std::chrono::minutes(minute)};
    return utils::format_display_time(wall, true, false);
}

// The instant's HH:MM in its own offset, as `clock` writes it.
std::string instant_clock(const utils::Instant& instant, ClockFormat clock) {
    using namespace std::chrono;
    const auto local = instant.local();
    // Minutes since local midnight; e.g. 22:09 is 1329 minutes, giving hour 22 and minute 9.
    const auto time_of_day = floor<minutes>(local - floor<days>(local)).count();
    char text[8];
    std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(time_of_day / 60),
                  static_cast<int>(time_of_day % 60));
    return clock_text(text, clock);
}

std::string percentage_text(const LimitWindow& window) {
    const auto pct = finite(window.used_percentage);
    return pct ? utils::format_fixed(*pct, 1) + "%" : "--%";
}

std::string usage_text(const LimitWindow& window) {
    if (!window.tokens_used) {
        return {};
    }
    // A zero limit shows as "?" like a missing one. Example: 45,000 of 88,000 tokens gives "
    // (45.0K/88.0K)".
    const bool has_limit = window.token_limit && *window.token_limit != 0;
    return " (" + abbreviate(static_cast<double>(*window.tokens_used)) + "/" +
           (has_limit ? abbreviate(static_cast<double>(*window.token_limit)) : "?") + ")";
}

std::string burn_text(const LocalUsage& local) {
    const auto rate = finite(local.burn_rate_tokens_per_minute);
    // An unknown or non-finite rate shows as "--" before the unit.
    return (rate ? abbreviate(*rate) : "--") + " " + std::string(BURN_RATE_UNIT);
}

std::string reset_text(const LimitWindow& window, ClockFormat clock) {
    return window.resets_at ? instant_clock(*window.resets_at, clock) : "--:--";
}

// "on-track", "slow-down", "speed-up"; "" while the pace is unknown.
std::string compact_pace_label(PaceLabel label) {
    if (label == PaceLabel::unknown) {
        return {};
    }
    std::string out(to_string(label));
    // Spaces become hyphens so the label stays one word after "pace=".
    std::replace(out.begin(), out.end(), ' ', '-');
    return out;
}

// The forecast's wording ("Today 22:09") without its "(estimated)" note, its clock as `clock`
// writes it.
std::string forecast_when(const Forecast& forecast, ClockFormat clock) {
    static constexpr std::string_view ESTIMATED = " (estimated)";
    if (!forecast.display) {
        return {};
    }
    std::string text = *forecast.display;
    if (text.ends_with(ESTIMATED)) {
        text.resize(text.size() - ESTIMATED.size());
    }
    // The last word is taken as the clock. "Today 22:09 (estimated)" becomes "Today 22:09", and
    // only "22:09" goes through clock_text; without a space, the whole text does.
    const std::size_t space = text.rfind(' ');
    return space == std::string::npos
               ? text
               : text.substr(0, space + 1) + clock_text(text.substr(space + 1), clock);
}

// ---- title --------------------------------------------------------------------------

utils::TemplateValue title_number(std::optional<std::int64_t> value) {
    if (value) {
        return *value;
    }
    return std::monostate{};
}

utils::TemplateValue title_number(std::optional<double> value) {
    if (const auto number = finite(value)) {
        return *number;
    }
    return std::monostate{};
}

}  // namespace

std::string format_json(const Json& record) {
    return utils::write_json(record, utils::JsonStyle::pretty);
}

std::string format_json(const UsageSnapshot& snapshot) {
    return format_json(to_json(snapshot));
}

std::string format_text(const Json& record) {
    std::string out;
    std::string path;
    append_text_lines(out, record, path);
    return out;
}

std::string format_text(const UsageSnapshot& snapshot) {
    return format_text(to_json(snapshot));
}

ClockFormat clock_format_of(std::string_view time_format) {
    // Only exactly "12h" selects the twelve-hour clock; any other text gives 24-hour.
    return ClockFormat{time_format == "12h"};
}

std::string format_compact(const UsageSnapshot& snapshot, ClockFormat clock) {
    const LimitWindow& five = snapshot.five_hour;
    const LimitWindow& seven = snapshot.seven_day;

    std::vector<std::string> parts;
    // Parts are joined by " | " in a fixed order. The forecast, seven-day and pace parts appear
    // only when they have something to show.
    parts.push_back("claude " + percentage_text(five) + usage_text(five));
    parts.push_back(burn_text(snapshot.local));
    parts.push_back("reset " + reset_text(five, clock));
    if (const std::string out = forecast_text(snapshot, clock); !out.empty()) {
        parts.push_back(out);
    }
    // The seven-day share shows only when it is official and finite.
    if (seven.confidence == Confidence::official && finite(seven.used_percentage)) {
        parts.push_back("7d " + percentage_text(seven));
    }
    if (const std::string pace = compact_pace_label(snapshot.pace.label); !pace.empty()) {
        parts.push_back("pace=" + pace);
    }
    // A non-finite cost prints as $0.00.
    parts.push_back("$" + utils::format_fixed(finite(snapshot.local.cost_usd).value_or(0.0), 2));

    std::string line;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        line += i == 0 ? "" : " | ";
        line += parts[i];
    }
    return line;
}

bool forecast_limit_reached(const UsageSnapshot& snapshot) {
    // Either the forecast's flag or a limit_hit status counts as reached.
    return snapshot.forecast.limit_reached || snapshot.status == SnapshotStatus::limit_hit;
}

std::string forecast_text(const UsageSnapshot& snapshot, ClockFormat clock) {
    if (forecast_limit_reached(snapshot)) {
        return std::string(LIMIT_REACHED_TEXT);
    }
    const std::string when = forecast_when(snapshot.forecast, clock);
    // A forecast part needs both an exhaustion time and its wording; otherwise it is left out.
    if (!snapshot.forecast.exhausted_at || when.empty()) {
        return {};
    }
    return "out " + when;
}

namespace {

// The forecast without the compact line's "out " (the missing value without a forecast).
utils::TemplateValue title_eta(const UsageSnapshot& snapshot, ClockFormat clock) {
    std::string text = forecast_text(snapshot, clock);
    if (text.empty()) {
        return std::monostate{};
    }
    // The limit-reached text has no "out " prefix and passes through unchanged.
    return text.starts_with("out ") ? text.substr(4) : text;
}

}  // namespace

TitleValues title_values(const UsageSnapshot& snapshot, ClockFormat clock) {
    const LimitWindow& five = snapshot.five_hour;
    // Absent or non-finite numbers become monostate, the template's missing value. An empty plan
    // shows as "unknown".
    return TitleValues{
        {"pct", title_number(five.used_percentage)},
        {"plan", snapshot.plan.empty() ? std::string("unknown") : snapshot.plan},
        {"used", title_number(five.tokens_used)},
        {"limit", title_number(five.token_limit)},
        {"cost", title_number(std::optional<double>(snapshot.local.cost_usd))},
        {"reset", reset_text(five, clock)},
        {"eta", title_eta(snapshot, clock)},
    };
}

std::string format_terminal_title(const UsageSnapshot& snapshot, std::string_view title_template,
                                  ClockFormat clock) {
    return utils::render_template(title_template, title_values(snapshot, clock));
}

}  // namespace tallyhawk::output
