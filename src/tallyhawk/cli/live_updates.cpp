/*
 * Turns each monitoring update of the live dashboard into a usage snapshot and the content of the
 * live region, and keeps terminal writes from several threads whole. An update goes through
 * apply_update: the analysis, the token limit and one clock reading lead to the official and API
 * limits. A CalibrationMemo serves the calibration, which is read on a thread of its own; then
 * come the snapshot, the title and the screen, and last the state file. The update stores what it
 * showed in m_shown under m_mutex, and redraw rebuilds the screen from it under the same lock.
 * TerminalWriter serializes writes and drops them after close.
 */
#include "tallyhawk/cli/live_updates.h"

#include <algorithm>
#include <exception>
#include <ostream>
#include <sstream>
#include <thread>
#include <utility>

#include "tallyhawk/cli/once_runner.h"
#include "tallyhawk/monitoring/session_monitor.h"
#include "tallyhawk/output/formatters.h"
#include "tallyhawk/output/snapshot.h"
#include "tallyhawk/output/statusline.h"
#include "tallyhawk/ui/screen_fit.h"
#include "tallyhawk/utils/display_width.h"
#include "tallyhawk/utils/error_handling.h"
#include "tallyhawk/utils/logging.h"
#include "tallyhawk/utils/memory_pages.h"

namespace tallyhawk::cli {

using utils::Json;

namespace {

// A function-local static, so it is built on first use, and C++ makes that first build
// thread-safe.
const utils::Logger& logger() {
    static const utils::Logger instance("tallyhawk.cli.live");
    return instance;
}

void log_blocks(const data::AnalysisResult* data) {
    // Returns before counting when debug is off, so a normal cycle pays nothing for these lines;
    // null data counts as zero blocks.
    if (!logger().enabled_for(utils::LogLevel::debug)) {
        return;
    }
    const std::size_t count = data != nullptr ? data->blocks.size() : 0;
    logger().debug("Display data has " + std::to_string(count) + " blocks");
    if (count == 0) {
        return;
    }
    const std::size_t active = static_cast<std::size_t>(
        std::count_if(data->blocks.begin(), data->blocks.end(),
                      [](const core::SessionBlock& block) { return block.is_active; }));
    logger().debug("Active blocks: " + std::to_string(active));
    // Logs the tokens of the block that active_block returns, and only when there is one.
    if (const core::SessionBlock* first_active = data->active_block(); first_active != nullptr) {
        logger().debug("Active block tokens: " +
                       std::to_string(first_active->input_output_tokens()));
    }
}

}  // namespace

void TerminalWriter::write(std::string_view text) {
    // The closed check sits under the same lock as close(), so once close() has returned, no write
    // can reach the stream.
    std::lock_guard lock(m_mutex);
    if (m_closed) {
        return;
    }
    *m_out << text;
    m_out->flush();
}

void TerminalWriter::close() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
}

terminal::Lines compact_content(const output::UsageSnapshot& snapshot, std::string_view time_format,
                                int columns) {
    std::string line = output::format_compact(snapshot, output::clock_format_of(time_format));
    // A width of 0 or less leaves the line whole; a 90-cell line with 80 columns is cut.
    if (columns > 0 && utils::display_width(line) > columns) {
        // Cut between its parts' words, like every screen line (the line holds no tags).
        line = ui::fit_to_columns(line, columns);
    }
    return terminal::Lines{terminal::StyledLine(line)};
}

LiveUpdateHandler::LiveUpdateHandler(core::RunArgs args, std::int64_t starting_token_limit,
                                     std::shared_ptr<ui::DisplayController> controller,
                                     LiveUpdateSinks sinks)
    : m_args(std::move(args)),
      m_snapshot_options(snapshot_options(m_args)),
      m_screen_options(screen_options(m_args)),
      m_starting_token_limit(starting_token_limit),
      m_controller(std::move(controller)),
      m_sinks(std::move(sinks)) {}

std::int64_t LiveUpdateHandler::token_limit_for(const monitoring::MonitoringUpdate& update) const {
    // A cycle limit of 0 means the cycle has none: with 0 and a starting limit of 44000 the base
    // is 44000, which effective_token_limit may still replace.
    const std::int64_t base = update.token_limit != 0 ? update.token_limit : m_starting_token_limit;
    return effective_token_limit(m_args, base);
}

const output::LimitCalibrations& CalibrationMemo::get(
    output::CalibrationNeed need, const output::WindowStarts& starts, std::int64_t now_epoch,
    const std::function<output::LimitCalibrations()>& read) {
    // The memo holds only after a first read, for the same need and starts, while now is in
    // [read_at, read_at + 60). Read at 1000, it serves 1059 and rereads at 1060, or at 999 if the
    // clock went back.
    const bool holds = m_read_at && need == m_need && starts == m_starts &&
                       now_epoch >= *m_read_at && now_epoch - *m_read_at < REFRESH_SECONDS;
    if (!holds) {
        // read() runs before any member is assigned, so a throwing read leaves the previous memo
        // untouched.
        m_value = read();
        m_read_at = now_epoch;
        m_need = need;
        m_starts = starts;
    }
    return m_value;
}

void LiveUpdateHandler::on_data_update(const monitoring::MonitoringUpdate& update) noexcept {
    // Any failure ends the rest of this update's steps, and none escapes into the monitoring
    // thread.
    try {
        apply_update(update);
    } catch (const std::exception& error) {
        logger().error(std::string("Display update error: ") + error.what(),
                       utils::describe_exception(error));
        utils::report_error(error, "cli_main", "display_update_error");
    } catch (...) {
        // Builds a std::exception so that report_error gets one, as in the branch above.
        const std::runtime_error error("unknown error");
        logger().error("Display update error: unknown error");
        utils::report_error(error, "cli_main", "display_update_error");
    }
}

void LiveUpdateHandler::on_session_change(std::string_view event_type,
                                          const std::string& session_id,
                                          const core::SessionBlock* /*block*/) const {
    // Other event types are ignored.
    if (event_type == monitoring::SESSION_START) {
        logger().info("New session detected: " + session_id);
    } else if (event_type == monitoring::SESSION_END) {
        logger().info("Session ended: " + session_id);
    }
}

void LiveUpdateHandler::apply_update(const monitoring::MonitoringUpdate& update) {
    // Used when the update carries no analysis; m_shown still keeps the null pointer.
    static const data::AnalysisResult no_data;
    const data::AnalysisResult& data = update.data ? *update.data : no_data;
    log_blocks(update.data.get());
    const std::int64_t token_limit = token_limit_for(update);
    // One reading for the whole cycle, so the limits, the snapshot and the screen agree on the
    // time.
    const utils::Instant now = m_sinks.clock();
    const std::int64_t now_epoch = now.epoch_seconds();
    const auto official = output::read_official_limits(now_epoch);
    const auto api = read_optional_api_limits(m_args, official, now_epoch, m_sinks.api_request);
    const output::CalibrationNeed need = output::calibration_need(official, api);
    const output::WindowStarts starts = output::window_starts(official, data, now_epoch);
    // The lambda captures by reference, which is valid because get calls it only before it
    // returns.
    const output::LimitCalibrations& calibrations = m_calibration.get(
        need, starts, now_epoch, [&] { return read_calibrations(need, starts, now_epoch); });
    const output::UsageSnapshot snapshot = output::build_snapshot(
        data, m_snapshot_options, token_limit, official, api, now, calibrations);
    set_title(snapshot);
    {
        std::lock_guard lock(m_mutex);
        // The store and the show happen under one lock, so redraw never sees a half-stored update.
        // The shared pointer keeps the analysis alive for later redraws.
        m_shown = Shown{update.data, token_limit, snapshot};
        show_locked(now);
    }
    // A failed write leaves its warning in the log; the dashboard goes on.
    maybe_write_state(m_args, snapshot);
}

// A calibration may read weeks of usage and drop it again, and a dashboard stays for hours.
// The read runs on a thread of its own, so that its short-lived records fill an allocator
// arena of their own: freed, they leave that arena empty for the heap's release to give back
// whole, instead of holes among the dashboard's long-lived data (10 MB on a 1 GB tree).
output::LimitCalibrations LiveUpdateHandler::read_calibrations(output::CalibrationNeed need,
                                                               const output::WindowStarts& starts,
                                                               std::int64_t now_epoch) {
    // If the counter changes during the call, records were actually read rather than served from
    // what is held.
    const std::uint64_t reads = m_held_calibration->reads;
    output::LimitCalibrations read;
    std::exception_ptr failure;
    // The thread is joined at once, so the references it captures stay valid. The exception is
    // carried back, because one leaving the thread's function would call std::terminate.
    std::thread([&] {
        try {
            read = read_limit_calibrations(m_args, need, starts, now_epoch, m_sinks.usage_index,
                                           m_held_calibration);
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure) {
        std::rethrow_exception(failure);
    }
    // Returns freed memory to the system only after a real read.
    if (m_held_calibration->reads != reads) {
        utils::release_free_heap();
    }
    return read;
}

void LiveUpdateHandler::redraw() noexcept {
    try {
        std::lock_guard lock(m_mutex);
        // Before the first update there is nothing to rebuild.
        if (m_shown) {
            // A fresh time on each redraw, so the clock line moves.
            show_locked(m_sinks.clock());
        }
    } catch (const std::exception& error) {
        logger().error(std::string("Display update error: ") + error.what(),
                       utils::describe_exception(error));
        utils::report_error(error, "cli_main", "display_update_error");
    } catch (...) {
        logger().error("Display update error: unknown error");
        utils::report_error(std::runtime_error("unknown error"), "cli_main",
                            "display_update_error");
    }
}

// The caller holds m_mutex and has set m_shown.
void LiveUpdateHandler::show_locked(const utils::Instant& now) {
    m_sinks.show(screen_content(m_shown->data.get(), m_shown->token_limit, m_shown->snapshot, now));
}

terminal::Lines LiveUpdateHandler::screen_content(const data::AnalysisResult* data,
                                                  std::int64_t token_limit,
                                                  const output::UsageSnapshot& snapshot,
                                                  const utils::Instant& now) {
    if (m_args.compact) {
        // The terminal width is asked for on each build, so a redraw after a resize refits the
        // line.
        return compact_content(snapshot, m_args.time_format, m_controller->terminal_size().columns);
    }
    return m_controller->create_data_display(data, m_screen_options, token_limit, &snapshot, now);
}

void LiveUpdateHandler::set_title(const output::UsageSnapshot& snapshot) const {
    if (!m_args.set_terminal_title) {
        return;
    }
    std::ostringstream title;
    maybe_set_terminal_title(m_args, snapshot, title, m_sinks.stdout_is_terminal);
    // An empty stream means maybe_set_terminal_title wrote no sequence, so nothing is emitted.
    if (!title.str().empty()) {
        m_sinks.emit(title.str());
    }
}

}  // namespace tallyhawk::cli
