#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tallyhawk/data/analysis.h"
#include "tallyhawk/output/snapshot.h"
#include "tallyhawk/terminal/console.h"
#include "tallyhawk/terminal/live_region.h"
#include "tallyhawk/ui/components.h"
#include "tallyhawk/ui/notifications.h"
#include "tallyhawk/ui/screen_fit.h"
#include "tallyhawk/ui/screen_options.h"
#include "tallyhawk/ui/session_screen.h"
#include "tallyhawk/utils/instant.h"
#include "tallyhawk/utils/json.h"

namespace tallyhawk::ui {

// Time figures of the active block, all instants in UTC.
struct TimeData {
    std::optional<utils::Instant> start_time;
    utils::Instant reset_time;
    double minutes_to_reset = 0.0;  // negative once the reset has passed
    double total_session_minutes = 0.0;
    double elapsed_session_minutes = 0.0;
};

struct CostPredictions {
    double cost_per_minute = 0.0;
    double cost_limit = 0.0;
    double cost_remaining = 0.0;
    utils::Instant predicted_end_time;  // when the cost limit is reached at the average rate
};

class SessionCalculator {
  public:
    // The time figures of a session from `start` to `end` at `now`.
    TimeData calculate_time_data(const utils::Instant& start, const utils::Instant& end,
                                 const utils::Instant& now) const;
    // `cost`: the session's cost so far. An absent limit is 100.0.
    CostPredictions calculate_cost_predictions(double cost, const TimeData& time,
                                               std::optional<double> cost_limit,
                                               const utils::Instant& now) const;
};

// "Today 14:30 (estimated)", "Tomorrow 2:05 AM (estimated)" or "2025-01-18 09:15
// (estimated)": the calendar dates of both instants are compared in their own offsets.
std::string prediction_time_label(const utils::Instant& predicted_end, const utils::Instant& now,
                                  std::string_view clock_text);

// Owns the live region of the dashboard.
class LiveDisplayManager {
  public:
    LiveDisplayManager() = default;
    explicit LiveDisplayManager(terminal::Console console) : m_console(std::move(console)) {}

    void set_console(terminal::Console console) { m_console = std::move(console); }

    // A region on `console`, else on the manager's console, else on an automatic themed
    // console on standard output. Frames start at the top-left corner of the screen (the
    // dashboard owns the alternate screen); content taller than the terminal is shown in
    // full. The manager remembers the region; it is not started.
    std::shared_ptr<terminal::LiveRegion> create_live_display(
        bool auto_refresh = true, const terminal::Console* console = nullptr,
        double refresh_per_second = 0.75,
        terminal::LiveAnchor anchor = terminal::LiveAnchor::screen_home);

    std::shared_ptr<terminal::LiveRegion> live_display() const { return m_live; }

  private:
    std::optional<terminal::Console> m_console;
    std::shared_ptr<terminal::LiveRegion> m_live;
};

// Turns one usage analysis into one screen of the dashboard. One controller lives for the
// whole live run (its notification memory with it). Screen building never throws: any
// failure gives the error screen and a log line.
class DisplayController {
  public:
    // Creates <home>/.claude/config and the notification manager on it. `clock` drives the
    // notification memory (default: the machine's wall clock).
    explicit DisplayController(const std::filesystem::path& home = default_home(),
                               utils::WallClock clock = {});

    // The console the screens are converted with (and the live region's default writer).
    void use_console(const terminal::Console& console);

    // The screen for `data` as markup lines: the active-session screen, the
    // no-active-session screen, or the error screen (also for a null `data`). `snapshot`: the
    // UsageSnapshot of the same data, whose five-hour window overlays the token figures and whose
    // forecast and burn rate the screen shows (without one, a local snapshot of `data` serves for
    // those). `now` defaults to the system clock.
    ScreenLines screen_lines(const data::AnalysisResult* data, const ScreenOptions& args,
                             std::int64_t token_limit,
                             const output::UsageSnapshot* snapshot = nullptr,
                             std::optional<utils::Instant> now = std::nullopt);
    // The same screen as styled lines for the renderer.
    terminal::Lines create_data_display(const data::AnalysisResult* data, const ScreenOptions& args,
                                        std::int64_t token_limit,
                                        const output::UsageSnapshot* snapshot = nullptr,
                                        std::optional<utils::Instant> now = std::nullopt);
    terminal::Lines create_loading_display(
        std::string_view plan = "pro", std::string_view timezone = "Europe/Warsaw",
        const std::optional<std::string>& custom_message = std::nullopt);

    // Terminal columns to fit the screen into: gauges narrow and move left (see
    // fit_gauge_layout) so that their lines do not wrap. Without a provider (the default)
    // gauges are 50 cells wide and start at column 25.
    void set_columns(std::function<int()> columns) { m_columns = std::move(columns); }
    // Terminal rows to fit the screen into: optional lines go first (see fit_screen), and
    // below MIN_SCREEN_COLUMNS x MIN_SCREEN_ROWS the screen is the compact line. Without a
    // provider (the default) the screen is as tall as it is.
    void set_rows(std::function<int()> rows) { m_rows = std::move(rows); }
    // The size the providers report; 0 for a dimension without one.
    TerminalSize terminal_size() const;

    // Whether the status line says "Ctrl+C to exit" (the live dashboard; the default).
    void set_exit_hint(bool shown) { m_exit_hint = shown; }

    LiveDisplayManager& live_manager() { return m_live_manager; }
    NotificationManager& notifications() { return m_notifications; }

    static std::filesystem::path default_home();

  private:
    // `snapshot`: the caller's, overlaying the token figures; `forecast_source`: the
    // snapshot the forecast and the burn rate come from (the caller's, or one built here).
    ScreenLines active_screen(const data::AnalysisResult& data, const core::SessionBlock& active,
                              const ScreenOptions& args, std::int64_t token_limit,
                              const output::UsageSnapshot* snapshot,
                              const output::UsageSnapshot& forecast_source,
                              const utils::Instant& now);
    SessionDisplayData screen_record(const core::SessionBlock& active, const ScreenOptions& args,
                                     std::int64_t token_limit, std::optional<double> cost_limit,
                                     const utils::Instant& now,
                                     const output::UsageSnapshot* snapshot,
                                     const output::UsageSnapshot& forecast_source,
                                     SessionDisplayOptions& options);
    bool notification_flag(bool condition, std::string_view key);
    // `format` with the gauge width that fits the terminal (50 without a column provider).
    ScreenLines with_fitting_gauges(const GaugeFormat& format) const;
    // The finished screen fitted to the terminal size, `compact` standing in when it is
    // too small; unchanged without size providers.
    ScreenLines fit_to_terminal(ScreenLines lines,
                                const std::function<std::string()>& compact) const;

    LoadingScreenComponent m_loading;
    ErrorDisplayComponent m_error;
    LiveDisplayManager m_live_manager;
    ScreenBufferManager m_buffer;
    SessionCalculator m_calculator;
    NotificationManager m_notifications;
    std::function<int()> m_columns;
    std::function<int()> m_rows;
    bool m_exit_hint = true;
};

// The styled one-shot screen: the screen the live display would show for this result,
// printed once on a console with the run's theme (--theme, lower case) writing to `out`.
void render_once_screen(const data::AnalysisResult& data, const ScreenOptions& args,
                        std::int64_t token_limit, const output::UsageSnapshot& snapshot,
                        std::ostream& out, std::optional<utils::Instant> now = std::nullopt);

}  // namespace tallyhawk::ui
