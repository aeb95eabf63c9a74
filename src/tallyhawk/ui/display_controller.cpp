/*
 * Turns an analysis result and an optional usage snapshot into the monitor's screen.
 * create_data_display asks screen_lines for markup lines and styles them through the controller's
 * buffer. screen_lines chooses the error screen without an analysis, the active-session screen
 * when a block is active, or the idle screen, and fits each to the terminal with a compact line as
 * fallback. active_screen settles the plan's limits and has screen_record fill a
 * SessionDisplayData from SessionCalculator's time and cost figures, the snapshot's window,
 * forecast and overlay, and the once-only notification flags. Failures at each stage are logged
 * and replaced by the error screen.
 */
#include "tallyhawk/ui/display_controller.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <ostream>
#include <stdexcept>

#include "tallyhawk/core/plans.h"
#include "tallyhawk/output/formatters.h"
#include "tallyhawk/output/snapshot.h"
#include "tallyhawk/terminal/terminal_control.h"
#include "tallyhawk/terminal/themes.h"
#include "tallyhawk/utils/display_width.h"
#include "tallyhawk/utils/logging.h"
#include "tallyhawk/utils/numbers.h"
#include "tallyhawk/utils/paths.h"
#include "tallyhawk/utils/time_utils.h"
#include "tallyhawk/utils/timezone.h"

namespace tallyhawk::ui {

using utils::Instant;
using utils::Json;

namespace {

// Zone for worded times when the run's zone name is unknown and not a UTC name.
constexpr std::string_view FALLBACK_ZONE = "Europe/Warsaw";
// The one line of the loading and error screens on a terminal too small for them.
constexpr std::string_view LOADING_LINE = "Loading...";
constexpr std::string_view ERROR_LINE = "Failed to get usage data";
// Cost limit the predictions use when none is passed, as for an unknown plan.
constexpr double DEFAULT_PREDICTION_COST_LIMIT = 100.0;
constexpr double MINUTES_PER_SESSION = 300.0;
// Predictions further out than this (about 190 years) are shown at this distance.
constexpr double MAX_PREDICTION_MINUTES = 1e8;

// Created on first use and shared by every function here.
const utils::Logger& logger() {
    static const utils::Logger instance("tallyhawk.ui.display_controller");
    return instance;
}

// Fractional minutes, negative when `later` is earlier: 90 seconds apart gives 1.5.
double minutes_between(const Instant& later, const Instant& earlier) {
    return std::chrono::duration<double, std::ratio<60>>(later - earlier).count();
}

// Rounds to whole microseconds: 1.5 gives 90,000,000. The prediction cap of 1e8 minutes is 6e15
// microseconds, which fits in int64.
std::chrono::microseconds minutes(double count) {
    return std::chrono::microseconds{static_cast<std::int64_t>(std::llround(count * 60e6))};
}

// The zone of the worded times: the run's when the database knows it.
const date::time_zone* display_zone(const std::string& name) {
    // An unknown UTC name gives null, which is handed on to utils::in_zone; any other unknown name
    // falls back to FALLBACK_ZONE.
    if (const date::time_zone* zone = utils::find_zone(name); zone != nullptr) {
        return zone;
    }
    return utils::is_utc_name(name) ? nullptr : utils::find_zone(FALLBACK_ZONE);
}

std::string describe_number(double value) {
    return utils::format_float(value);
}

// One line per member of the screen record, for the log when formatting failed.
void log_record(const SessionDisplayData& data, const SessionDisplayOptions& options) {
    // Each member is logged as "  key (kind): value", per-model stats as compact JSON, entries as
    // a count and absent options as "(none)".
    const auto line = [](std::string_view key, std::string_view kind, const std::string& value) {
        logger().error("  " + std::string(key) + " (" + std::string(kind) + "): " + value);
    };
    logger().error("processed_data type: SessionDisplayData");
    line("plan", "text", data.plan);
    line("timezone", "text", data.timezone);
    line("tokens_used", "integer", std::to_string(data.tokens_used));
    line("token_limit", "integer", std::to_string(data.token_limit));
    line("usage_percentage", "real", describe_number(data.usage_percentage));
    line("tokens_left", "integer", std::to_string(data.tokens_left));
    line("elapsed_session_minutes", "real", describe_number(data.elapsed_session_minutes));
    line("total_session_minutes", "real", describe_number(data.total_session_minutes));
    line("burn_rate", "real", describe_number(data.burn_rate));
    line("session_cost", "real", describe_number(data.session_cost));
    for (const auto& [model, stats] : data.per_model_stats) {
        line("per_model_stats[" + model + "]", "ModelUsageStats",
             utils::write_json(stats.to_json(), utils::JsonStyle::compact));
    }
    line("sent_messages", "integer", std::to_string(data.sent_messages));
    line("entries", "list", std::to_string(data.entries_count) + " entries");
    line("predicted_end_str", "text", data.predicted_end_str);
    line("reset_time_str", "text", data.reset_time_str);
    line("current_time_str", "text", data.current_time_str);
    line("show_exceed_notification", "flag", data.show_exceed_notification ? "true" : "false");
    line("show_tokens_will_run_out", "flag", data.show_tokens_will_run_out ? "true" : "false");
    line("cost_limit_p90", "real", describe_number(options.cost_limit_p90));
    line("messages_limit_p90", "integer", std::to_string(options.messages_limit_p90));
    line("limit_confidence", "text", options.limit_confidence.value_or("(none)"));
    line("limit_tokens_label", "text", options.limit_tokens_label.value_or("(none)"));
}

// The start and end of the active block seen through the snapshot's five-hour window: when
// that window's reset time is official, the window is [reset - 5 h, reset] for the time
// gauge and "Time to Reset", whatever hour the local block began.
std::pair<Instant, Instant> session_window(const core::SessionBlock& active,
                                           const output::UsageSnapshot* snapshot,
                                           const Instant& now) {
    const std::pair<Instant, Instant> local{active.start_time.as_utc(), active.end_time.as_utc()};
    if (snapshot == nullptr) {
        return local;
    }
    const output::LimitWindow& window = snapshot->five_hour;
    // Either confidence field being official is enough; otherwise, or without a reset time, the
    // local block bounds stand.
    const bool official = window.confidence == output::Confidence::official ||
                          window.resets_at_confidence == output::Confidence::official;
    if (!official || !window.resets_at) {
        return local;
    }
    // A window that has reset, or a damaged time beyond one window ahead, says nothing.
    const std::int64_t reset_epoch = window.resets_at->epoch_seconds();
    const std::int64_t ahead = reset_epoch - now.epoch_seconds();
    // Example: at 12:00 a reset at 14:30 is 2.5 h ahead and gives 09:30 to 14:30; a reset at 18:00
    // is 6 h ahead and keeps the local bounds.
    if (reset_epoch <= now.epoch_seconds() || ahead > 5 * 3600) {
        return local;
    }
    // Both bounds are whole epoch seconds scaled by 1,000,000.
    return {Instant{(reset_epoch - 5 * 3600) * 1'000'000, 0}, Instant{reset_epoch * 1'000'000, 0}};
}

// Puts the snapshot's five-hour figures over the local ones.
void apply_snapshot_overlay(const output::UsageSnapshot& snapshot, SessionDisplayData& data,
                            SessionDisplayOptions& options) {
    const std::optional<LimitOverlay> overlay = read_limit_overlay(snapshot);
    if (!overlay) {
        return;
    }
    // The percentage is always replaced; each token count only when the snapshot has it.
    data.usage_percentage = overlay->used_percentage;
    options.limit_confidence = std::string(output::to_string(overlay->confidence));
    options.limit_stale = overlay->stale;
    if (overlay->tokens_used) {
        data.tokens_used = *overlay->tokens_used;
    }
    if (overlay->token_limit) {
        data.token_limit = *overlay->token_limit;
    }
    // tokens_left is recomputed and floored at zero only when both counts came from the snapshot,
    // e.g. 30000 used of 20000 gives 0. Otherwise it keeps the local difference, and a non-local
    // confidence labels the shown tokens as a local estimate.
    if (overlay->tokens_used && overlay->token_limit) {
        data.tokens_left = std::max<std::int64_t>(0, data.token_limit - data.tokens_used);
    } else if (overlay->confidence != output::Confidence::local_estimate) {
        options.limit_tokens_label = "local estimate";
    }
}

// The snapshot's forecast in the display zone and clock: "Today 16:40 (estimated)", or
// "--" when it has none. `limit_reached` when the snapshot says the limit is reached.
std::string word_forecast(const output::UsageSnapshot& snapshot, const date::time_zone* zone,
                          bool use_12h, const Instant& local_now, bool& limit_reached) {
    // The out flag is written before any return, so it is set even when the text is "--".
    limit_reached = output::forecast_limit_reached(snapshot);
    const std::optional<Instant>& at = snapshot.forecast.exhausted_at;
    if (limit_reached || !at) {
        return "--";
    }
    // Shifted into the display zone before labelling, so Today and Tomorrow follow the displayed
    // clock.
    const Instant predicted = utils::in_zone(at->as_utc(), zone);
    return prediction_time_label(predicted, local_now,
                                 utils::format_display_time(predicted, use_12h, false));
}

// The snapshot's burn rate (local.burn_rate_tokens_per_minute); 0 without one.
double snapshot_burn_rate(const output::UsageSnapshot& snapshot) {
    const std::optional<double>& rate = snapshot.local.burn_rate_tokens_per_minute;
    // NaN or infinite rates count as no rate.
    return rate && std::isfinite(*rate) ? *rate : 0.0;
}

}  // namespace

// ---- SessionCalculator ------------------------------------------------------------------

TimeData SessionCalculator::calculate_time_data(const Instant& start, const Instant& end,
                                                const Instant& now) const {
    // Example: start 10:00, end 15:00 and now 12:30 give 300 total, 150 elapsed and 150 to reset.
    // minutes_to_reset turns negative after the end; elapsed is floored at zero before the start.
    TimeData time;
    time.start_time = start.as_utc();
    time.reset_time = end.as_utc();
    time.minutes_to_reset = minutes_between(time.reset_time, now);
    time.total_session_minutes = minutes_between(time.reset_time, *time.start_time);
    time.elapsed_session_minutes = std::max(0.0, minutes_between(now, *time.start_time));
    return time;
}

CostPredictions SessionCalculator::calculate_cost_predictions(double cost, const TimeData& time,
                                                              std::optional<double> cost_limit,
                                                              const Instant& now) const {
    CostPredictions predictions;
    // Zero elapsed gives no rate. Under one minute the cost is divided by 1, so a few seconds do
    // not yield a huge rate: cost 1 after 0.5 min is 1 per minute.
    predictions.cost_per_minute = time.elapsed_session_minutes > 0.0
                                      ? cost / std::max(1.0, time.elapsed_session_minutes)
                                      : 0.0;
    predictions.cost_limit = cost_limit.value_or(DEFAULT_PREDICTION_COST_LIMIT);
    predictions.cost_remaining = std::max(0.0, predictions.cost_limit - cost);
    // Example: limit 100 and cost 2.5 after 150 min give 1/60 per minute and 97.5 remaining, so
    // the end is 5850 minutes after now. Without a rate or with nothing left, the end is the reset
    // time.
    if (predictions.cost_per_minute > 0.0 && predictions.cost_remaining > 0.0) {
        const double ahead = std::min(MAX_PREDICTION_MINUTES,
                                      predictions.cost_remaining / predictions.cost_per_minute);
        predictions.predicted_end_time = now.as_utc() + minutes(ahead);
    } else {
        predictions.predicted_end_time = time.reset_time;
    }
    return predictions;
}

std::string prediction_time_label(const Instant& predicted_end, const Instant& now,
                                  std::string_view clock_text) {
    using namespace std::chrono;
    // Days are compared on the local calendar of both instants, which callers have already shifted
    // into the display zone.
    const auto predicted_day = floor<days>(predicted_end.local());
    const auto today = floor<days>(now.local());
    std::string prefix;
    if (predicted_day == today) {
        prefix = "Today";
    } else if (predicted_day == today + days{1}) {
        prefix = "Tomorrow";
    } else {
        // Any other day, a past one included, is written as YYYY-MM-DD.
        const year_month_day date{predicted_day};
        char text[16];
        std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
        prefix = text;
    }
    return prefix + " " + std::string(clock_text) + " (estimated)";
}

// ---- LiveDisplayManager -----------------------------------------------------------------

std::shared_ptr<terminal::LiveRegion> LiveDisplayManager::create_live_display(
    bool auto_refresh, const terminal::Console* console, double refresh_per_second,
    terminal::LiveAnchor anchor) {
    // Without a console the manager's own is used, taken from the automatic theme on first need.
    // Pointing at the member keeps it valid for the manager's lifetime.
    if (console == nullptr) {
        if (!m_console) {
            m_console.emplace(terminal::get_themed_console());
        }
        console = &*m_console;
    }
    terminal::LiveOptions options;
    options.auto_refresh = auto_refresh;
    options.refresh_per_second = refresh_per_second;
    options.anchor = anchor;
    options.columns = terminal::terminal_columns;
    // Each call replaces the kept region; holders of an earlier one keep theirs.
    m_live = std::make_shared<terminal::LiveRegion>(console->stream(), options);
    return m_live;
}

// ---- DisplayController ------------------------------------------------------------------

std::filesystem::path DisplayController::default_home() {
    return utils::home_dir();
}

namespace {

// Creates home/.claude/config when missing; std::filesystem::create_directories throws on failure,
// so construction fails with it.
std::filesystem::path notification_dir(const std::filesystem::path& home) {
    std::filesystem::path dir = home / ".claude" / "config";
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace

DisplayController::DisplayController(const std::filesystem::path& home, utils::WallClock clock)
    : m_notifications(notification_dir(home), std::move(clock)) {}

// Both the buffer and the live manager get the same console, so the live region and the styled
// lines share one style sheet. It replaces any console taken before.
void DisplayController::use_console(const terminal::Console& console) {
    m_live_manager.set_console(console);
    m_buffer.set_console(console);
}

terminal::Lines DisplayController::create_loading_display(
    std::string_view plan, std::string_view timezone,
    const std::optional<std::string>& custom_message) {
    return m_buffer.create_screen_renderable(
        fit_to_terminal(m_loading.create_loading_screen(plan, timezone, custom_message),
                        [] { return std::string(LOADING_LINE); }));
}

terminal::Lines DisplayController::create_data_display(const data::AnalysisResult* data,
                                                       const ScreenOptions& args,
                                                       std::int64_t token_limit,
                                                       const output::UsageSnapshot* snapshot,
                                                       std::optional<Instant> now) {
    // screen_lines catches its own failures; this guards only the styling step.
    const ScreenLines lines = screen_lines(data, args, token_limit, snapshot, now);
    try {
        return m_buffer.create_screen_renderable(lines);
    } catch (const std::exception& error) {
        logger().error("Error rendering screen: " + std::string(error.what()),
                       utils::describe_exception(error));
        // Since styling itself failed, the error screen is stripped of markup and returned as
        // plain lines rather than styled again. These lines are not fitted to the terminal.
        terminal::Lines plain;
        for (const std::string& line : m_error.format_error_screen(args.plan, args.timezone)) {
            plain.emplace_back(utils::strip_markup(line));
        }
        return plain;
    }
}

ScreenLines DisplayController::screen_lines(const data::AnalysisResult* data,
                                            const ScreenOptions& args, std::int64_t token_limit,
                                            const output::UsageSnapshot* snapshot,
                                            std::optional<Instant> now) {
    try {
        // Without an analysis there is nothing to show, not even an idle screen.
        if (data == nullptr) {
            return fit_to_terminal(m_error.format_error_screen(args.plan, args.timezone),
                                   [] { return std::string(ERROR_LINE); });
        }
        const Instant current = now.value_or(utils::now_utc()).as_utc();
        // The forecast, the burn rate and the compact line always come from a snapshot, so
        // that the screen tells what every other surface tells.
        std::optional<output::UsageSnapshot> own;
        // A built snapshot feeds only the forecast, burn rate and compact line. active_screen and
        // the idle screen still receive the caller's pointer, null here, so the official window
        // and the overlay apply only to a caller's snapshot.
        if (snapshot == nullptr) {
            own = output::build_snapshot(*data, output::SnapshotOptions{args.plan, {}}, token_limit,
                                         std::nullopt, std::nullopt, current);
        }
        const output::UsageSnapshot& source = snapshot == nullptr ? *own : *snapshot;
        if (const core::SessionBlock* active = data->active_block(); active != nullptr) {
            return fit_to_terminal(
                active_screen(*data, *active, args, token_limit, snapshot, source, current),
                [&] { return output::format_compact(source); });
        }
        return fit_to_terminal(
            with_fitting_gauges([&](const GaugeLayout& layout) {
                return SessionDisplayComponent(layout.bar_width, layout.bar_column)
                    .format_no_active_session_screen(args.plan, args.timezone, token_limit, current,
                                                     &args, snapshot, m_exit_hint);
            }),
            [&] { return output::format_compact(source); });
    } catch (const std::exception& error) {
        logger().error("Error creating data display: " + std::string(error.what()),
                       utils::describe_exception(error));
        return fit_to_terminal(m_error.format_error_screen(args.plan, args.timezone),
                               [] { return std::string(ERROR_LINE); });
    }
}

TerminalSize DisplayController::terminal_size() const {
    // An unset callback reports 0 for its dimension.
    return TerminalSize{m_columns ? m_columns() : 0, m_rows ? m_rows() : 0};
}

ScreenLines DisplayController::fit_to_terminal(ScreenLines lines,
                                               const std::function<std::string()>& compact) const {
    // Without either callback, as for a pipe in render_once_screen, the lines pass unchanged.
    if (!m_columns && !m_rows) {
        return lines;
    }
    return fit_screen(std::move(lines), terminal_size(), compact);
}

ScreenLines DisplayController::with_fitting_gauges(const GaugeFormat& format) const {
    // Without a width the gauges use GaugeLayout's defaults; otherwise format_fitting_gauges picks
    // a layout for the current width.
    if (!m_columns) {
        return format(GaugeLayout{});
    }
    return format_fitting_gauges(format, m_columns());
}

ScreenLines DisplayController::active_screen(const data::AnalysisResult& data,
                                             const core::SessionBlock& active,
                                             const ScreenOptions& args, std::int64_t token_limit,
                                             const output::UsageSnapshot* snapshot,
                                             const output::UsageSnapshot& forecast_source,
                                             const Instant& now) {
    // Built-in plans take their limits from core::Plans. The custom plan replaces them with the
    // p90 of its limit sessions, or 200.0 and 250 from the fixed summary when there are none.
    const bool known_plan = core::Plans::is_valid_plan(args.plan);
    double cost_limit = core::Plans::get_cost_limit(args.plan);
    std::int64_t messages_limit = core::Plans::get_message_limit(args.plan);
    if (args.plan == "custom") {
        const SessionSummary sessions =
            AdvancedCustomLimitDisplay::collect_session_data(data.blocks);
        const PercentileSummary percentiles =
            AdvancedCustomLimitDisplay::calculate_session_percentiles(sessions.limit_sessions);
        cost_limit = percentiles.costs.p90;
        messages_limit = percentiles.messages.p90;
    }

    SessionDisplayOptions options;
    SessionDisplayData record;
    try {
        // Only a known plan passes its cost limit on; any other plan predicts against
        // DEFAULT_PREDICTION_COST_LIMIT.
        record = screen_record(active, args, token_limit,
                               known_plan ? std::optional<double>(cost_limit) : std::nullopt, now,
                               snapshot, forecast_source, options);
    } catch (const std::exception& error) {
        logger().error("Error processing active session data: " + std::string(error.what()),
                       utils::describe_exception(error));
        return m_error.format_error_screen(args.plan, args.timezone);
    }
    // The p90 limits reach the display only for known plans.
    if (known_plan) {
        options.cost_limit_p90 = cost_limit;
        options.messages_limit_p90 = messages_limit;
    }
    options.hide_model_distribution = args.hide_model_distribution;
    options.no_header = args.no_header;
    options.no_emoji = args.no_emoji;
    options.exit_hint = m_exit_hint;

    try {
        return with_fitting_gauges([&](const GaugeLayout& layout) {
            return SessionDisplayComponent(layout.bar_width, layout.bar_column)
                .format_active_session_screen(record, options);
        });
    } catch (const std::exception& error) {
        logger().error("Error in format_active_session_screen: " + std::string(error.what()),
                       utils::describe_exception(error));
        // Logged member by member so that a formatting failure can be traced to its input.
        log_record(record, options);
        return m_error.format_error_screen(args.plan, args.timezone);
    }
}

SessionDisplayData DisplayController::screen_record(
    const core::SessionBlock& active, const ScreenOptions& args, std::int64_t token_limit,
    std::optional<double> cost_limit, const Instant& now, const output::UsageSnapshot* snapshot,
    const output::UsageSnapshot& forecast_source, SessionDisplayOptions& options) {
    SessionDisplayData record;
    record.plan = args.plan;
    record.timezone = args.timezone;
    record.tokens_used = active.input_output_tokens();
    record.session_cost = active.cost_usd;
    record.per_model_stats = active.per_model_stats;
    record.sent_messages = active.sent_messages_count;
    // The entry count shown is the block's sent message count.
    record.entries_count = static_cast<std::size_t>(active.sent_messages_count);

    // A nonzero custom token limit overrides the passed limit, and only on the custom plan.
    record.token_limit =
        args.plan == "custom" && args.custom_limit_tokens && *args.custom_limit_tokens != 0
            ? *args.custom_limit_tokens
            : token_limit;
    // A zero or negative limit shows 0 % instead of dividing by zero.
    record.usage_percentage = record.token_limit > 0
                                  ? utils::percentage(static_cast<double>(record.tokens_used),
                                                      static_cast<double>(record.token_limit))
                                  : 0.0;
    // Not floored here: 25000 used of 19000 leaves -6000 unless the overlay recomputes it.
    record.tokens_left = record.token_limit - record.tokens_used;

    const auto [start, end] = session_window(active, snapshot, now);
    const TimeData time = m_calculator.calculate_time_data(start, end, now);
    record.elapsed_session_minutes = time.elapsed_session_minutes;
    record.total_session_minutes = time.total_session_minutes;
    // The burn rate follows the forecast snapshot, while velocity_rate is this block's own
    // average: 30000 tokens in 150 minutes give 200 per minute.
    record.burn_rate = snapshot_burn_rate(forecast_source);
    record.velocity_rate =
        time.elapsed_session_minutes > 0.0
            ? static_cast<double>(record.tokens_used) / time.elapsed_session_minutes
            : 0.0;

    const CostPredictions costs =
        m_calculator.calculate_cost_predictions(active.cost_usd, time, cost_limit, now);
    // Both flags rest on local cost figures. One is set when the cost passes the prediction limit,
    // the other when the predicted end comes before the reset.
    record.show_exceed_notification =
        notification_flag(record.session_cost > costs.cost_limit, "exceed_max_limit");
    record.show_tokens_will_run_out =
        notification_flag(costs.predicted_end_time < time.reset_time, "cost_will_exceed");

    const date::time_zone* zone = display_zone(args.timezone);
    const bool use_12h = utils::get_time_format_preference(args);
    const Instant local_now = utils::in_zone(now, zone);
    record.predicted_end_str =
        word_forecast(forecast_source, zone, use_12h, local_now, record.limit_reached);
    record.reset_time_str =
        utils::format_display_time(utils::in_zone(time.reset_time, zone), use_12h, false);
    record.current_time_str = utils::format_display_time(local_now, use_12h, true);

    // The overlay comes last so its figures replace the local ones; the flags and predictions
    // above stay on local cost.
    if (snapshot != nullptr) {
        apply_snapshot_overlay(*snapshot, record, options);
    }
    return record;
}

// A false condition returns false without touching the store. The first true one is marked and
// returns true; later ones report whether the store still counts that notice as active.
bool DisplayController::notification_flag(bool condition, std::string_view key) {
    if (!condition) {
        return false;
    }
    if (m_notifications.should_notify(key)) {
        m_notifications.mark_notified(key);
        return true;
    }
    return m_notifications.is_notification_active(key);
}

}  // namespace tallyhawk::ui

namespace tallyhawk::ui {

void render_once_screen(const data::AnalysisResult& data, const ScreenOptions& args,
                        std::int64_t token_limit, const output::UsageSnapshot& snapshot,
                        std::ostream& out, std::optional<Instant> now) {
    // Theme names are matched in lower case.
    std::string theme = args.theme;
    std::transform(theme.begin(), theme.end(), theme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Terminal width is used only for std::cout on a terminal.
    const bool to_terminal = &out == &std::cout && terminal::is_terminal(terminal::STANDARD_OUTPUT);
    // The styled screen is asked for by name, so a pipe keeps its colours (for `less -R`);
    // --no-color and NO_COLOR still mean plain text.
    const bool plain = !terminal::colour_allowed(args.no_color, true);
    const terminal::Console themed = terminal::get_themed_console(theme, out);
    // The themed console lends only its style sheet; this console writes to `out` and drops styles
    // when colours are not allowed.
    const terminal::Console console(out, themed.shared_sheet(), std::nullopt, plain);
    DisplayController controller;
    controller.use_console(console);
    controller.set_exit_hint(false);  // printed once: nothing waits for Ctrl+C
    if (to_terminal) {
        // Rows are not set here, so only the width is fitted, and a pipe gets the full screen.
        controller.set_columns(terminal::terminal_columns);
    }
    console.print(controller.create_data_display(&data, args, token_limit, &snapshot, now));
}

}  // namespace tallyhawk::ui
