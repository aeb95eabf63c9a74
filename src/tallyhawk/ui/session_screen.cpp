/*
 * Builds the markup lines of the session dashboard and of the screen shown when no session is
 * active. format_active_session_screen joins an optional header, one of two body layouts chosen by
 * plan name, and a shared prediction and status tail. It then strips emoji when they are off or
 * the ASCII fall-back is on. The component's token, time and model bars take their width at
 * construction, and the label column is kept beside them. fit_gauge_layout and
 * format_fitting_gauges choose both numbers for a terminal width by measuring lines that a
 * caller's format function builds at the widest and narrowest layouts. The no-session screen can
 * take its token figures from a usage snapshot's five-hour window instead of the configured limit.
 */
#include "tallyhawk/ui/session_screen.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tallyhawk/output/formatters.h"
#include "tallyhawk/terminal/themes.h"
#include "tallyhawk/utils/display_width.h"
#include "tallyhawk/utils/numbers.h"
#include "tallyhawk/utils/time_utils.h"
#include "tallyhawk/utils/timezone.h"

namespace tallyhawk::ui {

namespace {

constexpr std::string_view ICON_GREEN = "\U0001F7E2";
constexpr std::string_view ICON_YELLOW = "\U0001F7E1";
constexpr std::string_view ICON_RED = "\U0001F534";

// Without the emoji selector U+FE0F: terminals disagree on whether the selector widens the
// stopwatch to two cells (tmux and xterm keep one), while the bare character takes one cell
// everywhere, so the gauge after it starts in the same column as the others.
constexpr std::string_view STOPWATCH = "\u23F1";

// Plan names listed here get the gauge layout; any other name gets other_plan_layout.
constexpr std::string_view PLAN_LAYOUT_PLANS[] = {"custom", "pro", "max5", "max20", "team"};

bool uses_plan_layout(std::string_view plan) {
    return std::find(std::begin(PLAN_LAYOUT_PLANS), std::end(PLAN_LAYOUT_PLANS), plan) !=
           std::end(PLAN_LAYOUT_PLANS);
}

// One decimal, right-aligned in at least four characters: " 5.0", "50.0", "100.0".
std::string percent_field(double value) {
    // Shorter texts are padded on the left, so 5 gives " 5.0"; longer ones such as "100.0" are
    // kept whole.
    std::string text = utils::format_fixed(value, 1);
    if (text.size() < 4) {
        text.insert(0, 4 - text.size(), ' ');
    }
    return text;
}

// Percentage of `part` in `limit`, capped at 100; 0 without a positive limit.
double capped_share(double part, double limit) {
    // Used for cost, so its gauge and figure stop at 100; message shares go through share and may
    // pass it.
    return limit > 0.0 ? std::min(100.0, utils::percentage(part, limit)) : 0.0;
}

// Percentage of `part` in `limit`, above 100 when the limit is passed; 0 without a limit.
double share(double part, double limit) {
    return limit > 0.0 ? utils::percentage(part, limit) : 0.0;
}

// A wide gauge's level: its icon and its colour always tell the same thing.
struct GaugeLevel {
    std::string_view icon;
    std::string_view style;
};

// 49.9 is green, 50 is yellow and 80 is red. A NaN fails both comparisons and is red.
GaugeLevel gauge_level(double percentage) {
    if (percentage < 50.0) {
        return {ICON_GREEN, "cost.low"};
    }
    if (percentage < 80.0) {
        return {ICON_YELLOW, "cost.medium"};
    }
    return {ICON_RED, "cost.high"};
}

// Session cost per minute: the whole cost during the first minute, 0 before any time passed.
double cost_per_minute(const SessionDisplayData& data) {
    // With $3.00 spent after half a minute this gives 3.00; after 30 minutes it gives 0.10.
    return data.elapsed_session_minutes > 0.0
               ? data.session_cost / std::max(1.0, data.elapsed_session_minutes)
               : 0.0;
}

std::string grouped(std::int64_t value) {
    return utils::format_int_grouped(value);
}

void append(ScreenLines& lines, const ScreenLines& more) {
    lines.insert(lines.end(), more.begin(), more.end());
}

void strip_emoji_from(ScreenLines& lines) {
    for (std::string& line : lines) {
        line = remove_emoji(line);
    }
}

bool is_emoji(char32_t c) {
    // The ranges include U+2300 to U+23FF, so the stopwatch and alarm clock go. The gauge blocks
    // U+2588 and U+2591 and the box-drawing rule U+2500 are outside every range and stay. U+FE0F
    // is included so an icon and its selector go together.
    return (c >= 0x1F300 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF) ||
           (c >= 0x1F1E6 && c <= 0x1F1FF) || (c >= 0x2B00 && c <= 0x2BFF) ||
           (c >= 0x2300 && c <= 0x23FF) || c == 0xFE0F;
}

ScreenLines common_tail(const SessionDisplayData& data, bool exit_hint) {
    // The label strings match line_role's prediction labels, which lets fit_to_rows drop this
    // block.
    ScreenLines lines{
        "",
        "\U0001F52E [value]Predictions:[/]",
        data.limit_reached
            ? "   [info]Token limit:[/]         [error]Limit reached[/]"
            : "   [info]Tokens will run out:[/] [warning]" + data.predicted_end_str + "[/]",
        "   [info]Limit resets at:[/]     [success]" + data.reset_time_str + "[/]",
        "",
    };
    if (data.show_exceed_notification) {
        lines.push_back("\u26A0\uFE0F  [error]You have exceeded the maximum cost limit![/]");
    }
    if (data.show_tokens_will_run_out) {
        lines.push_back("\u23F0 [warning]Cost limit will be exceeded before reset![/]");
    }
    // The two warnings share one spacer after them, and no spacer is added when neither shows.
    if (data.show_exceed_notification || data.show_tokens_will_run_out) {
        lines.push_back("");
    }
    lines.push_back("\u23F0 [dim]" + data.current_time_str +
                    "[/] \U0001F4DD [success]Active session[/]" + exit_hint_text(exit_hint) + " " +
                    std::string(ICON_GREEN));
    return lines;
}

// The clock of the status line, or "--:--:--" without a time, arguments or a known zone.
std::string status_clock(const std::optional<utils::Instant>& current_time,
                         const ScreenOptions* args) {
    if (!current_time || args == nullptr) {
        return "--:--:--";
    }
    const date::time_zone* zone = utils::find_zone(args->timezone);
    // A missing zone is accepted only for a UTC name, which is then converted with a null zone.
    if (zone == nullptr && !utils::is_utc_name(args->timezone)) {
        return "--:--:--";
    }
    return utils::format_display_time(utils::in_zone(*current_time, zone),
                                      utils::get_time_format_preference(*args), true);
}

}  // namespace

// ---- Building blocks --------------------------------------------------------------------

std::string burn_rate_text(double burn_rate) {
    // The trailing space separates the figure from the velocity emoji that callers append.
    return "[warning]" + utils::format_fixed(burn_rate, 1) + "[/] [dim]" +
           std::string(output::BURN_RATE_UNIT) + "[/] ";
}

std::string exit_hint_text(bool exit_hint) {
    return exit_hint ? " | [dim]Ctrl+C to exit[/]" : "";
}

std::string metric_prefix(std::string_view icon, std::string_view label, int column, bool emoji) {
    const std::string text = " [value]" + std::string(label) + ":[/]";
    // Without emoji the icon is left out and the padding target drops by two cells.
    if (!emoji) {
        return utils::pad_to_display_width(text, column - 2);
    }
    return utils::pad_to_display_width(std::string(icon) + text, column);
}

std::string limit_confidence_suffix(const std::optional<std::string>& confidence, bool stale) {
    if (!confidence) {
        return {};
    }
    std::string label;
    // Unrecognised confidence strings give no suffix. An "official" value marked stale gives "
    // [dim](official, stale)[/]", which fit_to_columns can drop as a note.
    if (*confidence == "official" || *confidence == "experimental" || *confidence == "unknown" ||
        *confidence == "calibrated") {
        label = *confidence;
    } else if (*confidence == "local_estimate") {
        label = "local estimate";
    } else {
        return {};
    }
    if (stale) {
        label += ", stale";
    }
    return " [dim](" + label + ")[/]";
}

std::string token_detail_suffix(const std::optional<std::string>& label) {
    if (!label || label->empty()) {
        return {};
    }
    return " [dim](" + *label + ")[/]";
}

std::string separator_line() {
    std::string line = "[separator]";
    // Always 60 cells, the same as MIN_SCREEN_COLUMNS.
    const std::string_view cell = utils::ascii_fallback_enabled() ? "-" : "\u2500";
    for (int i = 0; i < 60; ++i) {
        line += cell;
    }
    return line + "[/]";
}

std::string remove_emoji(std::string_view line) {
    std::string result;
    result.reserve(line.size());
    std::size_t pos = 0;
    while (pos < line.size()) {
        const std::size_t start = pos;
        // Each code point is decoded and its original bytes are copied only when it is kept.
        // Markup tags and the spaces around a removed icon remain.
        const char32_t c = utils::next_codepoint(line, pos);
        if (!is_emoji(c)) {
            result.append(line.substr(start, pos - start));
        }
    }
    return result;
}

std::optional<LimitOverlay> read_limit_overlay(const output::UsageSnapshot& snapshot) {
    const output::LimitWindow& five_hour = snapshot.five_hour;
    // No overlay without a finite five-hour percentage; the caller then keeps its own limit and a
    // zero gauge.
    if (!five_hour.used_percentage || !std::isfinite(*five_hour.used_percentage)) {
        return std::nullopt;
    }
    LimitOverlay overlay;
    overlay.used_percentage = *five_hour.used_percentage;
    overlay.confidence = five_hour.confidence;
    // Staleness is reported only for official or experimental figures.
    overlay.stale = snapshot.stale && (overlay.confidence == output::Confidence::official ||
                                       overlay.confidence == output::Confidence::experimental);
    overlay.tokens_used = five_hour.tokens_used;
    // A non-positive limit is left empty, so the caller's value_or falls back to its own limit.
    if (five_hour.token_limit && *five_hour.token_limit > 0) {
        overlay.token_limit = five_hour.token_limit;
    }
    return overlay;
}

namespace {

// The cells of one line as a function of the layout: base + bar width (when the line holds
// a gauge) + column (when it holds a metric prefix).
struct LineShape {
    int base = 0;
    int per_bar_cell = 0;
    int per_column = 0;

    // The cells of the line for a layout; lines whose width does not change with the layout get no
    // shape at all.
    int width(const GaugeLayout& layout) const {
        return base + per_bar_cell * layout.bar_width + per_column * layout.bar_column;
    }
};

// `wide_widths`: the cells of each line `format` builds with the widest layout. One more
// build, narrower in both, tells each line's bars from its prefixes: a line narrows by 40
// cells for each bar and by 2 for each metric prefix, and no line holds twenty prefixes.
std::vector<LineShape> gauge_line_shapes(const GaugeFormat& format,
                                         const std::vector<int>& wide_widths) {
    constexpr GaugeLayout wide{};
    constexpr GaugeLayout narrow{BaseProgressBar::MIN_WIDTH,
                                 SessionDisplayComponent::MIN_BAR_COLUMN};
    constexpr int bar_step = wide.bar_width - narrow.bar_width;
    constexpr int column_step = wide.bar_column - narrow.bar_column;
    // If the narrow build has a different number of lines, no shapes are returned. fits then holds
    // for every layout, and the widest layout is kept.
    const ScreenLines at_narrow = format(narrow);
    std::vector<LineShape> shapes;
    if (at_narrow.size() != wide_widths.size()) {
        return shapes;
    }
    for (std::size_t i = 0; i < wide_widths.size(); ++i) {
        const int width = wide_widths[i];
        // The number of cells this line loses from the widest to the narrowest layout.
        const int cells = width - utils::display_width(at_narrow[i]);
        if (cells == 0) {
            continue;
        }
        LineShape shape;
        // Using the existing step sizes, a line that loses 82 cells has 82 / 40 = 2 bars and (82 %
        // 40) / 2 = 1 prefix. Base is then its wide width minus those parts.
        shape.per_bar_cell = cells / bar_step;
        shape.per_column = cells % bar_step / column_step;
        shape.base =
            width - shape.per_bar_cell * wide.bar_width - shape.per_column * wide.bar_column;
        shapes.push_back(shape);
    }
    return shapes;
}

std::vector<int> widths_of(const ScreenLines& lines) {
    std::vector<int> widths;
    widths.reserve(lines.size());
    for (const std::string& line : lines) {
        widths.push_back(utils::display_width(line));
    }
    return widths;
}

// `wide_widths`: the cells of each line `format` builds with the widest layout.
GaugeLayout fit_gauge_layout(const GaugeFormat& format, const std::vector<int>& wide_widths,
                             int columns) {
    constexpr int comfortable_bar = 20;
    const std::vector<LineShape> shapes = gauge_line_shapes(format, wide_widths);
    const auto fits = [&](const GaugeLayout& layout) {
        return std::all_of(shapes.begin(), shapes.end(),
                           [&](const LineShape& shape) { return shape.width(layout) <= columns; });
    };
    GaugeLayout layout;
    // Bars first shrink to 20 cells, then labels move left down to MIN_BAR_COLUMN, and only then
    // do bars shrink to MIN_WIDTH. The result may still not fit if even that is too wide.
    for (; layout.bar_width > comfortable_bar && !fits(layout); --layout.bar_width) {
    }
    for (; layout.bar_column > SessionDisplayComponent::MIN_BAR_COLUMN && !fits(layout);
         --layout.bar_column) {
    }
    for (; layout.bar_width > BaseProgressBar::MIN_WIDTH && !fits(layout); --layout.bar_width) {
    }
    return layout;
}

}  // namespace

GaugeLayout fit_gauge_layout(const GaugeFormat& format, int columns) {
    // The widest build is measured here; the two-column overload would otherwise need it from the
    // caller.
    return fit_gauge_layout(format, widths_of(format(GaugeLayout{})), columns);
}

ScreenLines format_fitting_gauges(const GaugeFormat& format, int columns) {
    // A dashboard redraws every second: the widest layout, when it fits, is built only once.
    ScreenLines wide = format(GaugeLayout{});
    const std::vector<int> widths = widths_of(wide);
    if (std::all_of(widths.begin(), widths.end(), [&](int width) { return width <= columns; })) {
        return wide;
    }
    // Besides the wide build, format runs twice more: once for the narrow probe and once for the
    // chosen layout.
    return format(fit_gauge_layout(format, widths, columns));
}

// ---- SessionDisplayComponent ------------------------------------------------------------

SessionDisplayComponent::SessionDisplayComponent(int bar_width, int bar_column)
    : m_bar_column(bar_column),
      m_token_bar(bar_width),
      m_time_bar(bar_width),
      m_model_bar(bar_width) {}

std::string SessionDisplayComponent::wide_gauge(double percentage) const {
    const GaugeLevel level = gauge_level(percentage);
    // The icon changes under the ASCII fall-back, and render_bar draws its cells with "#" and "-"
    // there.
    const std::string_view icon = utils::ascii_fallback_enabled() ? "!" : level.icon;
    const std::string_view fill_style = level.style;
    // The percentage is clamped before the count, so an over-limit value cannot ask for more cells
    // than the width.
    const int filled = m_token_bar.calculate_filled_segments(std::min(percentage, 100.0));
    // At 100 or more every cell is filled and no empty style is passed; below it the empty cells
    // get the border style.
    const std::string bar =
        percentage >= 100.0
            ? m_token_bar.render_bar(m_token_bar.width(), BaseProgressBar::DEFAULT_FILLED_CHAR,
                                     BaseProgressBar::DEFAULT_EMPTY_CHAR, fill_style)
            : m_token_bar.render_bar(filled, BaseProgressBar::DEFAULT_FILLED_CHAR,
                                     BaseProgressBar::DEFAULT_EMPTY_CHAR, fill_style,
                                     TokenProgressBar::BORDER_STYLE);
    return std::string(icon) + " [" + bar + "]";
}

ScreenLines SessionDisplayComponent::format_active_session_screen(
    const SessionDisplayData& data, const SessionDisplayOptions& options) const {
    const std::string confidence_suffix =
        limit_confidence_suffix(options.limit_confidence, options.limit_stale);
    const std::string detail_suffix = token_detail_suffix(options.limit_tokens_label);

    ScreenLines lines;
    if (!options.no_header) {
        lines = HeaderManager{}.create_header(data.plan, data.timezone);
    }
    // Off under the ASCII fall-back whatever the options say; the strip at the end then also
    // covers the header and tail.
    const bool emoji = !options.no_emoji && !utils::ascii_fallback_enabled();
    append(lines, uses_plan_layout(data.plan)
                      ? plan_layout(data, options, confidence_suffix, detail_suffix, emoji)
                      : other_plan_layout(data, options, confidence_suffix, detail_suffix));
    append(lines, common_tail(data, options.exit_hint));
    if (!emoji) {
        strip_emoji_from(lines);
    }
    return lines;
}

ScreenLines SessionDisplayComponent::plan_layout(const SessionDisplayData& data,
                                                 const SessionDisplayOptions& options,
                                                 const std::string& confidence_suffix,
                                                 const std::string& detail_suffix,
                                                 bool emoji) const {
    ScreenLines lines{""};
    // The custom plan gets its heading block. Other plans get a second spacer and, when the plan
    // is unverified and has guidance, a warning line and a rule.
    if (data.plan == "custom") {
        lines.push_back("[bold]\U0001F4CA Session-Based Dynamic Limits[/bold]");
        lines.push_back(
            "[dim]Based on your historical usage patterns when hitting limits (P90)[/dim]");
        lines.push_back(separator_line());
    } else {
        lines.push_back("");
        const auto plan = core::Plans::get_plan_by_name(data.plan);
        if (plan && plan->unverified && plan->guidance) {
            lines.push_back("[warning]" + std::string(*plan->guidance) + "[/]");
            lines.push_back(separator_line());
        }
    }

    const double cost_limit = options.cost_limit_p90;
    const double cost_pct = capped_share(data.session_cost, cost_limit);
    lines.push_back(metric_prefix("\U0001F4B0", "Cost Usage", m_bar_column, emoji) +
                    wide_gauge(cost_pct) + " " + percent_field(cost_pct) + "%    [value]$" +
                    utils::format_fixed(data.session_cost, 2) + "[/] / [dim]$" +
                    utils::format_fixed(cost_limit, 2) + "[/]");
    lines.push_back("");

    // The token gauge uses the data's percentage as given, while wide_gauge caps only the drawing.
    lines.push_back(metric_prefix("\U0001F4CA", "Token Usage", m_bar_column, emoji) +
                    wide_gauge(data.usage_percentage) + " " + percent_field(data.usage_percentage) +
                    "%" + confidence_suffix + "    [value]" + grouped(data.tokens_used) +
                    "[/] / [dim]" + grouped(data.token_limit) + "[/]" + detail_suffix);
    lines.push_back("");

    const auto messages_limit = static_cast<double>(options.messages_limit_p90);
    const double message_pct = share(static_cast<double>(data.sent_messages), messages_limit);
    lines.push_back(metric_prefix("\U0001F4E8", "Messages Usage", m_bar_column, emoji) +
                    wide_gauge(message_pct) + " " + percent_field(message_pct) + "%    [value]" +
                    std::to_string(data.sent_messages) + "[/] / [dim]" +
                    grouped(options.messages_limit_p90) + "[/]");
    lines.push_back(separator_line());

    const double total = data.total_session_minutes;
    const double time_pct =
        total > 0.0 ? utils::percentage(data.elapsed_session_minutes, total) : 0.0;
    double remaining = std::max(0.0, total - data.elapsed_session_minutes);
    // An infinite total would otherwise overflow the integer casts below.
    if (!std::isfinite(remaining)) {
        remaining = 0.0;
    }
    // 125.7 minutes left gives 2h and 5m; the seconds are dropped, not rounded.
    const auto hours = static_cast<std::int64_t>(std::floor(remaining / 60.0));
    const auto minutes =
        static_cast<std::int64_t>(std::trunc(remaining - static_cast<double>(hours) * 60.0));
    lines.push_back(metric_prefix(STOPWATCH, "Time to Reset", m_bar_column, emoji) +
                    wide_gauge(time_pct) + " " + std::to_string(hours) + "h " +
                    std::to_string(minutes) + "m");
    lines.push_back("");

    if (!options.hide_model_distribution) {
        // Padded like the gauges' labels (three spaces at the usual column), so that the
        // model bar starts in their column also when a narrow terminal moves it.
        lines.push_back(metric_prefix("\U0001F916", "Model Distribution", m_bar_column, emoji) +
                        m_model_bar.render(data.per_model_stats));
    }
    lines.push_back(separator_line());
    // These labels are padded with fixed spaces rather than metric_prefix. The "Cost Rate:" text
    // is what line_role drops as cost_rate.
    lines.push_back("\U0001F525 [value]Burn Rate:[/]              " +
                    burn_rate_text(data.burn_rate) +
                    VelocityIndicator::get_velocity_emoji(data.velocity_rate));
    lines.push_back("\U0001F4B2 [value]Cost Rate:[/]              " +
                    CostIndicator::render(cost_per_minute(data)) + " [dim]$/min[/]");
    return lines;
}

ScreenLines SessionDisplayComponent::other_plan_layout(const SessionDisplayData& data,
                                                       const SessionDisplayOptions& options,
                                                       const std::string& confidence_suffix,
                                                       const std::string& detail_suffix) const {
    // This layout draws the bars' own render output with their icons and figures, and does not use
    // wide_gauge.
    ScreenLines lines{
        "\U0001F4B2 [value]Session Cost:[/]   " + CostIndicator::render(data.session_cost),
        "\U0001F4B2 [value]Cost Rate:[/]      " + CostIndicator::render(cost_per_minute(data)) +
            " [dim]$/min[/]",
        "",
        "\U0001F4CA [value]Token Usage:[/]    " + m_token_bar.render(data.usage_percentage) +
            confidence_suffix,
        "",
        "\U0001F3AF [value]Tokens:[/]         [value]" + grouped(data.tokens_used) +
            "[/] / [dim]~" + grouped(data.token_limit) + "[/] ([info]" + grouped(data.tokens_left) +
            " left[/])" + detail_suffix,
        "\U0001F525 [value]Burn Rate:[/]      " + burn_rate_text(data.burn_rate) +
            VelocityIndicator::get_velocity_emoji(data.velocity_rate),
        "\U0001F4E8 [value]Sent Messages:[/]  [info]" + std::to_string(data.sent_messages) +
            "[/] [dim]messages[/]",
    };
    // The "Model Usage:" label is the one line_role treats as model distribution. The line is left
    // out when there are no per-model statistics.
    if (!data.per_model_stats.empty() && !options.hide_model_distribution) {
        lines.push_back("\U0001F916 [value]Model Usage:[/]    " +
                        m_model_bar.render(data.per_model_stats));
    }
    lines.push_back("");
    // The selector kept here, unlike STOPWATCH, goes under remove_emoji along with the icon.
    lines.push_back("\u23F1\uFE0F  [value]Time to Reset:[/]  " +
                    m_time_bar.render(data.elapsed_session_minutes, data.total_session_minutes));
    lines.push_back("");
    return lines;
}

ScreenLines SessionDisplayComponent::format_no_active_session_screen(
    std::string_view plan, std::string_view timezone, std::int64_t token_limit,
    std::optional<utils::Instant> current_time, const ScreenOptions* args,
    const output::UsageSnapshot* snapshot, bool exit_hint) const {
    ScreenLines lines;
    // Without options the header is shown.
    if (args == nullptr || !args->no_header) {
        lines = HeaderManager{}.create_header(plan, timezone);
    }

    const std::optional<LimitOverlay> overlay =
        snapshot != nullptr ? read_limit_overlay(*snapshot) : std::nullopt;
    double usage = 0.0;
    std::int64_t shown_limit = token_limit;
    std::optional<std::int64_t> used;
    std::string confidence_suffix;
    std::optional<std::string> detail_label;
    if (overlay) {
        usage = overlay->used_percentage;
        confidence_suffix = limit_confidence_suffix(
            std::string(output::to_string(overlay->confidence)), overlay->stale);
        used = overlay->tokens_used;
        // The overlay's positive limit replaces the configured one for both the figure and the
        // left count.
        shown_limit = overlay->token_limit.value_or(token_limit);
        // The note is added only when the snapshot gives a percentage but no token count, except
        // for local estimates.
        if (!used && overlay->confidence != output::Confidence::local_estimate) {
            detail_label = "local estimate unavailable";
        }
    }
    std::optional<std::int64_t> left;
    // Remaining tokens floor at zero, so 1200 used of 1000 shows 0 left; without a count or a
    // positive limit both show "--".
    if (used && shown_limit > 0) {
        left = std::max<std::int64_t>(0, shown_limit - *used);
    }

    append(
        lines,
        {
            "\U0001F4CA [value]Token Usage:[/]    " + m_token_bar.render(usage) + confidence_suffix,
            "",
            "\U0001F3AF [value]Tokens:[/]         [value]" + (used ? grouped(*used) : "--") +
                "[/] / [dim]~" + grouped(shown_limit) + "[/] ([info]" +
                (left ? grouped(*left) : "--") + " left[/])" + token_detail_suffix(detail_label),
            "\U0001F525 [value]Burn Rate:[/]      [warning]0.0[/] [dim]" +
                std::string(output::BURN_RATE_UNIT) + "[/]",
            "\U0001F4B2 [value]Cost Rate:[/]      [cost.low]$0.00[/] [dim]$/min[/]",
            "\U0001F4E8 [value]Sent Messages:[/]  [info]0[/] [dim]messages[/]",
            "",
            "\u23F0 [dim]" + status_clock(current_time, args) +
                "[/] \U0001F4DD [info]No active session[/]" + exit_hint_text(exit_hint) +
                " \U0001F7E8",
        });
    // Without options the emoji are stripped only under the ASCII fall-back.
    if ((args != nullptr && args->no_emoji) || utils::ascii_fallback_enabled()) {
        strip_emoji_from(lines);
    }
    return lines;
}

}  // namespace tallyhawk::ui
