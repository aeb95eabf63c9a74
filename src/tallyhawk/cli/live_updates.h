#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tallyhawk/core/settings.h"
#include "tallyhawk/monitoring/orchestrator.h"
#include "tallyhawk/output/limit_calibration.h"
#include "tallyhawk/output/snapshot.h"
#include "tallyhawk/output/usage_api.h"
#include "tallyhawk/terminal/markup.h"
#include "tallyhawk/ui/display_controller.h"
#include "tallyhawk/utils/instant.h"
#include "tallyhawk/utils/json.h"

namespace tallyhawk::cli {

// The one way to the terminal while the dashboard runs. Three threads write there (the
// live region's redraw timer, the monitoring thread's title, the main thread's set-up and
// clean-up); each write is whole and flushed, and none interleaves with another. Once
// closed, writes are dropped: a monitoring cycle that outlives the run cannot draw over
// the restored screen.
class TerminalWriter {
  public:
    explicit TerminalWriter(std::ostream& out) : m_out(&out) {}

    void write(std::string_view text);
    void close();

  private:
    std::mutex m_mutex;
    std::ostream* m_out;
    bool m_closed = false;
};

// What an update needs besides the analysis. Every member is required but the index.
struct LiveUpdateSinks {
    std::function<void(terminal::Lines)> show;   // the new content of the live region
    std::function<void(std::string_view)> emit;  // raw terminal output (the title sequence)
    std::function<utils::Instant()> clock;
    output::HttpGet api_request;  // empty: the network client
    bool stdout_is_terminal = false;
    // The run's, for the reads of the calibration; null: none (--no-cache).
    std::shared_ptr<data::UsageIndex> usage_index;
};

// The calibration of the last cycles: reading weeks of logs on every refresh would cost more
// than the dashboard itself, so it is read again only after a minute, or at once when the
// windows it is wanted for or their starts change.
class CalibrationMemo {
  public:
    static constexpr std::int64_t REFRESH_SECONDS = 60;

    // The remembered calibration when it still holds for these windows at `now_epoch`,
    // else the result of `read`, remembered.
    const output::LimitCalibrations& get(output::CalibrationNeed need,
                                         const output::WindowStarts& starts, std::int64_t now_epoch,
                                         const std::function<output::LimitCalibrations()>& read);

  private:
    std::optional<std::int64_t> m_read_at;
    output::CalibrationNeed m_need;
    output::WindowStarts m_starts;
    output::LimitCalibrations m_value;
};

// Turns each monitoring update into a snapshot and a screen. Runs on the monitoring thread;
// made before the orchestrator starts and not touched by the main thread afterwards.
class LiveUpdateHandler {
  public:
    LiveUpdateHandler(core::RunArgs args, std::int64_t starting_token_limit,
                      std::shared_ptr<ui::DisplayController> controller, LiveUpdateSinks sinks);

    // Snapshot with the official and API limits, title, screen (or the compact line) and
    // state file. A failure is logged and reported; the region keeps its last content.
    void on_data_update(const monitoring::MonitoringUpdate& update) noexcept;
    void on_session_change(std::string_view event_type, const std::string& session_id,
                           const core::SessionBlock* block) const;

    // The limit an update is measured against: the cycle's limit when it has one, else the
    // starting limit; an explicit custom limit beats both.
    std::int64_t token_limit_for(const monitoring::MonitoringUpdate& update) const;

    // Shows the last update again, built for the terminal's present size and the clock's
    // present time, without reading anything: after a resize, and every second for the
    // clock line. Nothing before the first update. Safe from any thread; a failure is
    // logged and reported like one of an update.
    void redraw() noexcept;

  private:
    // What the screen is built from: the last update's analysis, limit and snapshot.
    struct Shown {
        monitoring::AnalysisPtr data;  // null: the update had none (the error screen)
        std::int64_t token_limit = 0;
        output::UsageSnapshot snapshot;
    };

    void apply_update(const monitoring::MonitoringUpdate& update);
    output::LimitCalibrations read_calibrations(output::CalibrationNeed need,
                                                const output::WindowStarts& starts,
                                                std::int64_t now_epoch);
    void show_locked(const utils::Instant& now);
    terminal::Lines screen_content(const data::AnalysisResult* data, std::int64_t token_limit,
                                   const output::UsageSnapshot& snapshot,
                                   const utils::Instant& now);
    void set_title(const output::UsageSnapshot& snapshot) const;

    const core::RunArgs m_args;
    const output::SnapshotOptions m_snapshot_options;
    const ui::ScreenOptions m_screen_options;
    const std::int64_t m_starting_token_limit;
    const std::shared_ptr<ui::DisplayController> m_controller;
    const LiveUpdateSinks m_sinks;
    std::mutex m_mutex;  // the controller and the last update, between update and redraw
    std::optional<Shown> m_shown;
    CalibrationMemo m_calibration;
    const std::shared_ptr<output::HeldCalibration> m_held_calibration =
        std::make_shared<output::HeldCalibration>();
};

// The content of the live region with --compact: the compact line, taken literally, its
// reset clock in `time_format`, cut to `columns` cells at a word boundary (0: not cut).
terminal::Lines compact_content(const output::UsageSnapshot& snapshot,
                                std::string_view time_format = "24h", int columns = 0);

}  // namespace tallyhawk::cli
