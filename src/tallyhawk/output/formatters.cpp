#include "tallyhawk/output/formatters.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "tallyhawk/utils/numbers.h"
#include "tallyhawk/utils/time_utils.h"

namespace tallyhawk::output {

using utils::Json;
using utils::json_member;

namespace {

bool is_real_number(const Json& value) {
    return value.is_number() && std::isfinite(value.get<double>());
}

// ---- text form ----------------------------------------------------------------------

void append_escaped(std::string& out, const std::string& text) {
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
    const std::size_t base = path.size();
    if (value.is_object()) {
        for (const auto& [key, child] : value.items()) {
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
        if (!out.empty()) {
            out += '\n';
        }
        out += path;
        out += '=';
        append_scalar(out, value);
    }
}

// ---- compact line -------------------------------------------------------------------

std::string abbreviate(double n) {
    if (n >= 1'000'000.0) {
        return utils::format_fixed(n / 1'000'000.0, 1) + "M";
    }
    if (n >= 1000.0) {
        return utils::format_fixed(n / 1000.0, 1) + "K";
    }
    return std::to_string(static_cast<std::int64_t>(n));
}

// Characters 12 to 16 of an ISO 8601 text: its HH:MM, in the text's own offset; with the
// 12-hour clock that time as "3:40 PM".
// "15:00" as `clock` writes it; anything that is not HH:MM stays as it is.
std::string clock_text(const std::string& hh_mm, ClockFormat clock) {
    int hour = 0;
    int minute = 0;
    if (!clock.twelve_hour || hh_mm.size() != 5 ||
        std::sscanf(hh_mm.c_str(), "%2d:%2d", &hour, &minute) != 2) {
        return hh_mm;
    }
    const std::chrono::local_time<std::chrono::microseconds> wall{std::chrono::hours(hour) +
                                                                  std::chrono::minutes(minute)};
    return utils::format_display_time(wall, true, false);
}

std::string iso_clock(const std::string& iso, ClockFormat clock) {
    return clock_text(iso.size() > 11 ? iso.substr(11, 5) : std::string(), clock);
}

std::string percentage_text(const Json& window) {
    const Json& pct = json_member(window, "used_percentage");
    return is_real_number(pct) ? utils::format_fixed(pct.get<double>(), 1) + "%" : "--%";
}

std::string usage_text(const Json& window) {
    const Json& used = json_member(window, "tokens_used");
    if (!is_real_number(used)) {
        return {};
    }
    const Json& limit = json_member(window, "token_limit");
    const bool has_limit = is_real_number(limit) && limit.get<double>() != 0.0;
    return " (" + abbreviate(used.get<double>()) + "/" +
           (has_limit ? abbreviate(limit.get<double>()) : "?") + ")";
}

std::string burn_text(const Json& local) {
    const Json& rate = json_member(local, "burn_rate_tokens_per_minute");
    return (is_real_number(rate) ? abbreviate(rate.get<double>()) : "--") + " " +
           std::string(BURN_RATE_UNIT);
}

std::string reset_text(const Json& window, ClockFormat clock) {
    const Json& resets_at = json_member(window, "resets_at");
    if (!resets_at.is_string() || resets_at.get_ref<const std::string&>().empty()) {
        return "--:--";
    }
    return iso_clock(resets_at.get<std::string>(), clock);
}

std::string compact_pace_label(const Json& pace) {
    const Json& label = json_member(pace, "label");
    if (!label.is_string()) {
        return {};
    }
    const std::string& raw = label.get_ref<const std::string&>();
    const auto first = raw.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = raw.find_last_not_of(" \t\r\n\f\v");
    std::string out = raw.substr(first, last - first + 1);
    for (char& c : out) {
        c = c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// The forecast's display text without its " (estimated)" tail.
// The forecast's wording ("Today 22:09") without its "(estimated)" note, its clock as `clock`
// writes it.
std::string forecast_when(const Json& forecast, ClockFormat clock) {
    static constexpr std::string_view ESTIMATED = " (estimated)";
    const Json& display = json_member(forecast, "display");
    if (!display.is_string()) {
        return {};
    }
    std::string text = display.get<std::string>();
    if (text.ends_with(ESTIMATED)) {
        text.resize(text.size() - ESTIMATED.size());
    }
    const std::size_t space = text.rfind(' ');
    return space == std::string::npos
               ? text
               : text.substr(0, space + 1) + clock_text(text.substr(space + 1), clock);
}

// ---- title --------------------------------------------------------------------------

utils::TemplateValue title_number(const Json& value) {
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_float() && std::isfinite(value.get<double>())) {
        return value.get<double>();
    }
    return std::monostate{};
}

}  // namespace

std::string format_json(const Json& record) {
    return utils::write_json(record, utils::JsonStyle::pretty);
}

std::string format_text(const Json& snapshot) {
    std::string out;
    std::string path;
    append_text_lines(out, snapshot, path);
    return out;
}

ClockFormat clock_format_of(std::string_view time_format) {
    return ClockFormat{time_format == "12h"};
}

std::string format_compact(const Json& snapshot, ClockFormat clock) {
    const Json& limits = json_member(snapshot, "limits");
    const Json& five = json_member(limits, "five_hour");
    const Json& seven = json_member(limits, "seven_day");
    const Json& local = json_member(snapshot, "local");

    std::vector<std::string> parts;
    parts.push_back("claude " + percentage_text(five) + usage_text(five));
    parts.push_back(burn_text(local));
    parts.push_back("reset " + reset_text(five, clock));
    if (const std::string out = forecast_text(snapshot, clock); !out.empty()) {
        parts.push_back(out);
    }
    const Json& seven_confidence = json_member(seven, "confidence");
    if (seven_confidence == "official" && is_real_number(json_member(seven, "used_percentage"))) {
        parts.push_back("7d " + percentage_text(seven));
    }
    const std::string pace = compact_pace_label(json_member(snapshot, "pace"));
    if (!pace.empty() && pace != "unknown") {
        parts.push_back("pace=" + pace);
    }
    const Json& cost = json_member(local, "cost_usd");
    parts.push_back("$" + utils::format_fixed(is_real_number(cost) ? cost.get<double>() : 0.0, 2));

    std::string line;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        line += i == 0 ? "" : " | ";
        line += parts[i];
    }
    return line;
}

bool forecast_limit_reached(const Json& snapshot) {
    const Json& display = json_member(json_member(snapshot, "forecast"), "display");
    return (display.is_string() && display.get_ref<const std::string&>() == "limit hit") ||
           json_member(json_member(snapshot, "status"), "label") == "limit_hit";
}

std::string forecast_text(const Json& snapshot, ClockFormat clock) {
    if (forecast_limit_reached(snapshot)) {
        return std::string(LIMIT_REACHED_TEXT);
    }
    const Json& forecast = json_member(snapshot, "forecast");
    const Json& at = json_member(forecast, "predicted_tokens_exhausted_at");
    const std::string when = forecast_when(forecast, clock);
    if (!at.is_string() || when.empty()) {
        return {};
    }
    return "out " + when;
}

namespace {

// The forecast without the compact line's "out " (the missing value without a forecast).
utils::TemplateValue title_eta(const Json& snapshot, ClockFormat clock) {
    std::string text = forecast_text(snapshot, clock);
    if (text.empty()) {
        return std::monostate{};
    }
    return text.starts_with("out ") ? text.substr(4) : text;
}

}  // namespace

TitleValues title_values(const Json& snapshot, ClockFormat clock) {
    const Json& five = json_member(json_member(snapshot, "limits"), "five_hour");
    const Json& plan = json_member(snapshot, "plan");
    const bool has_plan = plan.is_string() && !plan.get_ref<const std::string&>().empty();
    const Json& resets_at = json_member(five, "resets_at");
    const bool has_reset =
        resets_at.is_string() && resets_at.get_ref<const std::string&>().size() >= 16;
    return TitleValues{
        {"pct", title_number(json_member(five, "used_percentage"))},
        {"plan", has_plan ? plan.get<std::string>() : std::string("unknown")},
        {"used", title_number(json_member(five, "tokens_used"))},
        {"limit", title_number(json_member(five, "token_limit"))},
        {"cost", title_number(json_member(json_member(snapshot, "local"), "cost_usd"))},
        {"reset",
         has_reset ? iso_clock(resets_at.get<std::string>(), clock) : std::string("--:--")},
        {"eta", title_eta(snapshot, clock)},
    };
}

std::string format_terminal_title(const Json& snapshot, std::string_view title_template,
                                  ClockFormat clock) {
    return utils::render_template(title_template, title_values(snapshot, clock));
}

}  // namespace tallyhawk::output
