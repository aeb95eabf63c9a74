#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tallyhawk/core/models.h"
#include "tallyhawk/core/plans.h"
#include "tallyhawk/output/snapshot.h"
#include "tallyhawk/ui/components.h"
#include "tallyhawk/ui/progress_bars.h"
#include "tallyhawk/ui/screen_options.h"
#include "tallyhawk/utils/instant.h"
#include "tallyhawk/utils/json.h"

namespace tallyhawk::ui {

// The figures of one active-session screen, already computed by the display controller.
struct SessionDisplayData {
    std::string plan;
    std::string timezone;
    std::int64_t tokens_used = 0;
    std::int64_t token_limit = 0;
    double usage_percentage = 0.0;  // may exceed 100
    std::int64_t tokens_left = 0;   // may be negative
    double elapsed_session_minutes = 0.0;
    double total_session_minutes = 0.0;
    double burn_rate = 0.0;  // tokens per minute, cache tokens included (the snapshot's)
    // Input and output tokens per minute since the block began: the measure the speed
    // categories (the icon beside the burn rate) were set for; cache tokens would put every
    // session in the fastest one.
    double velocity_rate = 0.0;
    double session_cost = 0.0;
    core::ModelStatsList per_model_stats;
    std::int64_t sent_messages = 0;
    std::size_t entries_count = 0;  // not drawn
    std::string predicted_end_str;  // the snapshot's forecast, worded; "--" without one
    bool limit_reached = false;     // the limit is reached: no run-out time is shown
    std::string reset_time_str;
    std::string current_time_str;
    bool show_exceed_notification = false;
    bool show_tokens_will_run_out = false;
};

struct SessionDisplayOptions {
    double cost_limit_p90 = core::DEFAULT_COST_LIMIT;
    std::int64_t messages_limit_p90 = 1500;
    bool hide_model_distribution = false;
    bool no_header = false;
    bool no_emoji = false;
    std::optional<std::string> limit_confidence;
    bool limit_stale = false;
    std::optional<std::string> limit_tokens_label;
    // The "Ctrl+C to exit" hint of the status line: only a screen that waits for it has one.
    bool exit_hint = true;
};

class SessionDisplayComponent {
  public:
    // The cell column where the gauges of the plan layout start.
    static constexpr int WIDE_BAR_COLUMN = 25;
    // The narrowest column: the widest label (Model Distribution) and one space.
    static constexpr int MIN_BAR_COLUMN = 23;

    // `bar_width`: cells of every gauge; `bar_column`: where the plan layout's gauges start.
    // Narrow terminals ask for less than the defaults (see fit_gauge_layout).
    explicit SessionDisplayComponent(int bar_width = BaseProgressBar::DEFAULT_WIDTH,
                                     int bar_column = WIDE_BAR_COLUMN);

    ScreenLines format_active_session_screen(const SessionDisplayData& data,
                                             const SessionDisplayOptions& options = {}) const;

    // Reads `no_header`, `no_emoji`, `timezone` and `time_format` of `args`. `snapshot`: a
    // UsageSnapshot whose five-hour window overlays the token figures.
    ScreenLines format_no_active_session_screen(
        std::string_view plan, std::string_view timezone, std::int64_t token_limit,
        std::optional<utils::Instant> current_time = std::nullopt,
        const ScreenOptions* args = nullptr, const output::UsageSnapshot* snapshot = nullptr,
        bool exit_hint = true) const;

  private:
    std::string wide_gauge(double percentage) const;
    ScreenLines plan_layout(const SessionDisplayData& data, const SessionDisplayOptions& options,
                            const std::string& confidence_suffix, const std::string& detail_suffix,
                            bool emoji) const;
    ScreenLines other_plan_layout(const SessionDisplayData& data,
                                  const SessionDisplayOptions& options,
                                  const std::string& confidence_suffix,
                                  const std::string& detail_suffix) const;

    int m_bar_column;
    TokenProgressBar m_token_bar;
    TimeProgressBar m_time_bar;
    ModelUsageBar m_model_bar;
};

// ---- Building blocks shared with the display controller ----------------------------------

// icon + " [value]" + label + ":[/]", padded to `column` cells. Without emoji the icon is
// left out and the text padded to two cells less, where every gauge then starts, whatever
// width the icon had.
std::string metric_prefix(std::string_view icon, std::string_view label,
                          int column = SessionDisplayComponent::WIDE_BAR_COLUMN, bool emoji = true);
// " [dim](official, stale)[/]"; "" for a confidence that is not one of the four labels.
std::string limit_confidence_suffix(const std::optional<std::string>& confidence, bool stale);
// " [dim](label)[/]"; "" for none or an empty label.
std::string token_detail_suffix(const std::optional<std::string>& label);
// "[warning]98.7[/] [dim]tokens/min incl. cache[/] ": the burn rate with what it counts.
std::string burn_rate_text(double burn_rate);
// The status line's hint; empty for a screen that is printed once.
std::string exit_hint_text(bool exit_hint);
// 60 "─" (or "-" under the ASCII fall-back) in the separator style.
std::string separator_line();
// Deletes emoji (and U+FE0F) from a line; spaces around them stay.
std::string remove_emoji(std::string_view line);

// Gauge width and gauge column of a screen.
struct GaugeLayout {
    int bar_width = BaseProgressBar::DEFAULT_WIDTH;
    int bar_column = SessionDisplayComponent::WIDE_BAR_COLUMN;

    friend bool operator==(const GaugeLayout&, const GaugeLayout&) = default;
};
using GaugeFormat = std::function<ScreenLines(const GaugeLayout&)>;

// The layout with which the gauge lines that `format` builds fit in `columns` cells (lines
// whose width does not depend on the layout do not count). Room is taken first from the
// bars down to 20 cells, then from the column down to MIN_BAR_COLUMN, then from the bars
// down to 10; when even that does not fit, the narrowest layout.
GaugeLayout fit_gauge_layout(const GaugeFormat& format, int columns);
// The lines `format` builds with that layout.
ScreenLines format_fitting_gauges(const GaugeFormat& format, int columns);

// The five-hour figures that a snapshot puts over the local ones; absent when the snapshot
// carries no finite five-hour percentage.
struct LimitOverlay {
    double used_percentage = 0.0;
    output::Confidence confidence = output::Confidence::unknown;
    bool stale = false;  // only figures from outside the logs go stale
    std::optional<std::int64_t> tokens_used;
    std::optional<std::int64_t> token_limit;  // above 0
};
std::optional<LimitOverlay> read_limit_overlay(const output::UsageSnapshot& snapshot);

}  // namespace tallyhawk::ui
