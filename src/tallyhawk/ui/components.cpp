/*
 * Builds the monitor's screens as lists of markup lines and turns them into styled lines through a
 * themed console. It also renders the burn-rate and cost indicators and derives the custom plan's
 * session statistics. Every screen builder starts from HeaderManager's four banner lines and
 * appends its own body. For the statistics, collect_session_data sorts the analysis blocks into
 * finished, active and limit sessions. calculate_session_percentiles then interpolates between
 * ranks over copies of their tokens, costs and message counts. ScreenBufferManager keeps the
 * console it takes on first use.
 */
#include "tallyhawk/ui/components.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <numeric>
#include <type_traits>

#include "tallyhawk/core/plans.h"
#include "tallyhawk/terminal/themes.h"
#include "tallyhawk/ui/indicators.h"
#include "tallyhawk/utils/numbers.h"
#include "tallyhawk/utils/timezone.h"

namespace tallyhawk::ui {

using utils::Json;

namespace {

// Lowers byte by byte; the cast to unsigned char keeps bytes above 127 inside the range
// std::tolower accepts.
std::string lower_case(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// A zero or negative count gives an empty string; the default header repeats "=" 60 times.
std::string repeated(std::string_view text, int count) {
    std::string result;
    for (int i = 0; i < count; ++i) {
        result += text;
    }
    return result;
}

// Takes the figures by value because interpolated_percentile sorts them in place, so the caller's
// vector stays untouched. Integer results are truncated toward zero, so a p90 of 88000.7 tokens
// becomes 88000, while costs keep their fraction.
template <class T>
Percentiles<T> percentiles_of(std::vector<double> values) {
    const auto at = [&](int p) {
        const double value = interpolated_percentile(values, p);
        if constexpr (std::is_integral_v<T>) {
            return static_cast<T>(std::trunc(value));
        } else {
            return value;
        }
    };
    return Percentiles<T>{at(50), at(75), at(90), at(95)};
}

// Reads one member of every session through a pointer to member, widened to double and kept in the
// sessions' order.
template <class Field>
std::vector<double> figures(const std::vector<SessionRecord>& sessions, Field field) {
    std::vector<double> values;
    values.reserve(sessions.size());
    for (const SessionRecord& session : sessions) {
        values.push_back(static_cast<double>(session.*field));
    }
    return values;
}

// An empty vector would divide by zero; calculate_session_percentiles returns before calling this
// on no sessions.
double mean(const std::vector<double>& values) {
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

}  // namespace

// ---- Header -----------------------------------------------------------------------------

ScreenLines HeaderManager::create_header(std::string_view plan, std::string_view timezone) const {
    // The plan is lower-cased and the zone canonicalised, so "PRO" with the default zone yields "[
    // pro | Europe/Warsaw ]". The last, empty line parts the banner from the body.
    const std::string sparkles(DEFAULT_SPARKLES);
    return {
        "[header]" + sparkles + "[/] [header]" + std::string(TITLE) + "[/] [header]" + sparkles +
            "[/]",
        "[table.border]" + repeated(separator_char, separator_length) + "[/]",
        "[ " + lower_case(plan) + " | " + utils::canonical_zone_name(timezone) + " ]",
        "",
    };
}

// ---- Screen buffer ----------------------------------------------------------------------

terminal::Lines ScreenBufferManager::create_screen_renderable(const ScreenLines& lines) {
    // The console is taken at the first conversion and kept, so later conversions by this manager
    // keep that theme even if the process-wide selection changes.
    if (!m_console) {
        m_console.emplace(terminal::get_themed_console());
    }
    return m_console->lines(lines);
}

// A fresh manager per call takes a new automatic themed console every time.
terminal::Lines create_screen_renderable(const ScreenLines& lines) {
    ScreenBufferManager manager;
    return manager.create_screen_renderable(lines);
}

// ---- Indicators -------------------------------------------------------------------------

std::string VelocityIndicator::get_velocity_emoji(double burn_rate) {
    return std::string(get_velocity_indicator(burn_rate).emoji);
}

std::string VelocityIndicator::get_velocity_description(double burn_rate) {
    return std::string(get_velocity_indicator(burn_rate).label);
}

std::string VelocityIndicator::render(double burn_rate, bool include_description) {
    const auto indicator = get_velocity_indicator(burn_rate);
    std::string text(indicator.emoji);
    if (include_description) {
        text += ' ';
        text += indicator.label;
    }
    return text;
}

std::string CostIndicator::render(double cost, std::string_view currency) {
    // Only "USD" becomes "$"; any other code is written as given before the amount, e.g.
    // "EUR1.5000" for 1.5. The amount always has four decimals, and get_cost_style chooses the
    // markup style.
    const std::string symbol = currency == "USD" ? "$" : std::string(currency);
    return "[" + std::string(get_cost_style(cost)) + "]" + symbol + utils::format_fixed(cost, 4) +
           "[/]";
}

// ---- Error and loading screens ----------------------------------------------------------

ScreenLines ErrorDisplayComponent::format_error_screen(std::string_view plan,
                                                       std::string_view timezone) const {
    // The body follows the default banner, whose separator is 60 "=" long.
    ScreenLines lines = HeaderManager{}.create_header(plan, timezone);
    lines.insert(lines.end(), {
                                  "[error]Failed to get usage data[/]",
                                  "",
                                  "[warning]Possible causes:[/]",
                                  "  \u2022 You're not logged into Claude",
                                  "  \u2022 Network connection issues",
                                  "",
                                  "[dim]Retrying in 3 seconds... (Ctrl+C to exit)[/]",
                              });
    return lines;
}

ScreenLines format_error_screen(std::string_view plan, std::string_view timezone) {
    return ErrorDisplayComponent{}.format_error_screen(plan, timezone);
}

ScreenLines LoadingScreenComponent::create_loading_screen(
    std::string_view plan, std::string_view timezone,
    const std::optional<std::string>& custom_message) const {
    // An empty message counts as absent, so the default fetching text and the custom plan's hint
    // still appear.
    const bool has_message = custom_message && !custom_message->empty();
    ScreenLines lines = HeaderManager{}.create_header(plan, timezone);
    lines.insert(lines.end(), {"", "[info]\u23F3 Loading...[/]", ""});
    lines.push_back(has_message ? "[warning]" + *custom_message + "[/]"
                                : "[warning]Fetching Claude usage data...[/]");
    lines.push_back("");
    // The P90 hint shows only for the custom plan without a custom message.
    if (plan == "custom" && !has_message) {
        lines.push_back("[info]Calculating your P90 session limits from usage history...[/]");
        lines.push_back("");
    }
    lines.push_back("[dim]This may take a few seconds[/]");
    return lines;
}

terminal::Lines LoadingScreenComponent::create_loading_screen_renderable(
    std::string_view plan, std::string_view timezone,
    const std::optional<std::string>& custom_message) const {
    ScreenBufferManager manager;
    return manager.create_screen_renderable(create_loading_screen(plan, timezone, custom_message));
}

// ---- Session statistics -----------------------------------------------------------------

SessionSummary AdvancedCustomLimitDisplay::collect_session_data(
    std::span<const core::SessionBlock> blocks) {
    // Gaps are skipped. Each active block adds to active_sessions and overwrites current_session,
    // even with zero tokens; finished blocks are kept only with tokens. Example: a gap, a finished
    // block with 0 tokens, one with 50000 and one active block give one entry in all_sessions, one
    // active session and a total of 2.
    SessionSummary summary;
    for (const core::SessionBlock& block : blocks) {
        if (block.is_gap) {
            continue;
        }
        const SessionRecord session{block.input_output_tokens(), block.cost_usd,
                                    block.sent_messages_count};
        if (block.is_active) {
            ++summary.active_sessions;
            summary.current_session = session;
        } else if (session.tokens > 0) {
            summary.all_sessions.push_back(session);
            if (is_limit_session(session)) {
                summary.limit_sessions.push_back(session);
            }
        }
    }
    summary.total_sessions =
        static_cast<std::int64_t>(summary.all_sessions.size()) + summary.active_sessions;
    return summary;
}

bool AdvancedCustomLimitDisplay::is_limit_session(const SessionRecord& session) {
    // Compares in double so the fractional product of a limit and the threshold is not truncated;
    // one matching limit is enough.
    return std::any_of(core::COMMON_TOKEN_LIMITS.begin(), core::COMMON_TOKEN_LIMITS.end(),
                       [&](std::int64_t limit) {
                           return static_cast<double>(session.tokens) >=
                                  static_cast<double>(limit) * core::LIMIT_DETECTION_THRESHOLD;
                       });
}

PercentileSummary AdvancedCustomLimitDisplay::calculate_session_percentiles(
    const std::vector<SessionRecord>& sessions) {
    // No sessions gives fixed figures with a count of 0 rather than dividing by zero in mean;
    // their p90 values, 200.0 in cost and 250 messages, become the custom plan's limits in the
    // display controller.
    if (sessions.empty()) {
        return PercentileSummary{{19000, 66000, 88000, 110000},
                                 {100.0, 150.0, 200.0, 250.0},
                                 {150, 200, 250, 300},
                                 {19000.0, 100.0, 150.0},
                                 0};
    }
    // These stay unsorted because percentiles_of sorts its own copies; the means do not depend on
    // order.
    const std::vector<double> tokens = figures(sessions, &SessionRecord::tokens);
    const std::vector<double> costs = figures(sessions, &SessionRecord::cost);
    const std::vector<double> messages = figures(sessions, &SessionRecord::messages);
    return PercentileSummary{percentiles_of<std::int64_t>(tokens),
                             percentiles_of<double>(costs),
                             percentiles_of<std::int64_t>(messages),
                             {mean(tokens), mean(costs), mean(messages)},
                             sessions.size()};
}

double interpolated_percentile(std::vector<double>& values, int p) {
    // Example: 10, 20, 30, 40 at p90 give scaled 270, rank 2 and 70 hundredths, so 30 + 70 * 10 /
    // 100 = 37.
    std::sort(values.begin(), values.end());
    // The rank h = (n - 1) * p / 100 kept as a whole part and a remainder in hundredths, so
    // that whole results (93000 for 30000..100000 at p95) come out exact.
    const std::size_t scaled = (values.size() - 1) * static_cast<std::size_t>(p);
    const std::size_t i = scaled / 100;
    const double hundredths = static_cast<double>(scaled % 100);
    // A rank on the last value, as at p100 or with a single value, has no upper neighbour, so that
    // value is returned.
    if (i + 1 >= values.size()) {
        return values.back();
    }
    return values[i] + hundredths * (values[i + 1] - values[i]) / 100.0;
}

}  // namespace tallyhawk::ui
