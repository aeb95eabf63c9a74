#include "tallyhawk/cli/live_runner.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <exception>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "tallyhawk/cli/initial_limit.h"
#include "tallyhawk/cli/live_updates.h"
#include "tallyhawk/cli/once_runner.h"
#include "tallyhawk/cli/stop_signals.h"
#include "tallyhawk/cli/usage_cache.h"
#include "tallyhawk/data/data_paths.h"
#include "tallyhawk/terminal/console.h"
#include "tallyhawk/terminal/live_region.h"
#include "tallyhawk/terminal/progress_line.h"
#include "tallyhawk/terminal/terminal_control.h"
#include "tallyhawk/terminal/themes.h"
#include "tallyhawk/ui/display_controller.h"
#include "tallyhawk/utils/logging.h"
#include "tallyhawk/utils/numbers.h"
#include "tallyhawk/utils/paths.h"

namespace tallyhawk::cli {

namespace {

const utils::Logger& logger() {
    static const utils::Logger instance("tallyhawk.cli.live");
    return instance;
}

constexpr double DEFAULT_REFRESH_PER_SECOND = 0.75;
constexpr int DEFAULT_REFRESH_RATE = 10;
// How often the wait for the first data looks for a Ctrl+C that came meanwhile.
constexpr monitoring::Seconds INTERRUPT_POLL{0.1};
// How often a running dashboard writes the usage index it keeps in memory (when it changed):
// each write is the whole index, and the last one happens when the dashboard stops.
constexpr std::chrono::seconds LIVE_INDEX_SAVE_INTERVAL{300};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string text;
    for (const auto& item : texts) {
        text += (text.empty() ? "" : ", ") + item;
    }
    return text;
}

// The run's clock and analysis. Every analysis reads limit messages in the user's zone and,
// with an injected clock, measures against the same "now" as the screens.
struct RunClock {
    std::function<utils::Instant()> now;
    monitoring::AnalyzeFunction analyze;
};

RunClock run_clock(const LiveContext& context, const core::RunArgs& args) {
    monitoring::AnalyzeFunction analyze = context.analyze;
    if (!analyze) {
        analyze = [](const data::AnalyzeOptions& options) { return data::analyze_usage(options); };
    }
    return RunClock{
        context.clock ? context.clock : utils::now_utc,
        [analyze, now = context.clock, timezone = args.timezone](data::AnalyzeOptions options) {
            if (now) {
                options.now = now();
            }
            if (!options.timezone && !timezone.empty()) {
                options.timezone = timezone;
            }
            return analyze(options);
        }};
}

// `analyze` telling `progress` how its read goes.
monitoring::AnalyzeFunction with_progress(monitoring::AnalyzeFunction analyze,
                                          utils::ProgressFunction progress) {
    return [analyze = std::move(analyze),
            progress = std::move(progress)](data::AnalyzeOptions options) {
        options.progress = progress;
        return analyze(options);
    };
}

// A progress line on standard error while a read outside the dashboard (the starting limit,
// the tables) takes long.
std::unique_ptr<terminal::ProgressLine> error_progress_line(const LiveContext& context,
                                                            std::ostream& err) {
    return std::make_unique<terminal::ProgressLine>(
        err, context.stderr_is_terminal.value_or(terminal::is_error_terminal(err)));
}

// The existing data directories; none: the diagnostic of the candidates, in style error.
std::vector<std::string> find_data_paths(const core::RunArgs& args, std::ostream& out) {
    data::FoundDataPaths found = data::find_data_paths(args.data_paths);
    if (found.paths.empty()) {
        terminal::print_themed(found.diagnostic, "error", out);
    }
    return std::move(found.paths);
}

// Leaves the live region on every way out of the dashboard (a failure to leave is ignored),
// then closes the terminal to every writer but the main thread.
class RegionGuard {
  public:
    RegionGuard(terminal::LiveRegion& region, TerminalWriter& writer)
        : m_region(&region), m_writer(&writer) {}
    ~RegionGuard() {
        try {
            m_region->stop();
        } catch (...) {  // the region is being left anyway
        }
        m_writer->close();
    }
    RegionGuard(const RegionGuard&) = delete;
    RegionGuard& operator=(const RegionGuard&) = delete;

  private:
    terminal::LiveRegion* m_region;
    TerminalWriter* m_writer;
};

// Everything the dashboard needs between its set-up and its end.
struct Dashboard {
    core::RunArgs& args;
    const std::vector<std::string>& paths;
    std::ostream& out;
    std::ostream& err;
    const terminal::Console& console;
    terminal::TerminalSession& terminal;
    const StopSignals& signals;
    const LiveContext& context;
    RunClock clock;
    std::shared_ptr<data::UsageIndex> usage_index;  // null with --no-cache
    bool stdout_is_terminal;
};

bool is_quit_key(std::optional<char> key) {
    return key == 'q' || key == 'Q';
}

// Waits for the first successful cycle, at most the context's time-out. Returns false when
// a stop signal or the key q came first (it is taken out of the queue).
bool wait_for_initial_data(const Dashboard& run, monitoring::MonitoringOrchestrator& orchestrator) {
    logger().info("Waiting for initial data...");
    const auto deadline = std::chrono::steady_clock::now() + run.context.initial_data_timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (run.signals.take_pending() || is_quit_key(terminal::read_key())) {
            return false;
        }
        const auto left = std::chrono::duration_cast<monitoring::Seconds>(
            deadline - std::chrono::steady_clock::now());
        if (orchestrator.wait_for_initial_data(std::min(left, INTERRUPT_POLL))) {
            return true;
        }
    }
    logger().warning("Timeout waiting for initial data");
    return true;
}

std::shared_ptr<ui::DisplayController> make_controller(const Dashboard& run) {
    auto controller = std::make_shared<ui::DisplayController>(
        run.context.home.value_or(ui::DisplayController::default_home()));
    controller->use_console(run.console);
    if (run.stdout_is_terminal && &run.out == &std::cout) {
        controller->set_columns(terminal::terminal_columns);
        controller->set_rows(terminal::terminal_rows);
    }
    return controller;
}

// Until a stop request (Ctrl+C, SIGTERM or the key q): a resize redraws the last update at
// the new size at once, and every second the screen is redrawn for its clock line. Nothing
// is read from the logs for either.
void watch_dashboard(const Dashboard& run, LiveUpdateHandler& handler) {
    if (run.context.wait_for_stop) {
        run.context.wait_for_stop();
        return;
    }
    using std::chrono::steady_clock;
    const auto clock_step = std::chrono::seconds(1);
    const int keys =
        terminal::is_terminal(terminal::STANDARD_INPUT) ? terminal::STANDARD_INPUT : -1;
    auto next_clock = steady_clock::now() + clock_step;
    while (true) {
        // Asleep until a key, a signal or the clock's next second: an idle dashboard wakes
        // once a second.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(next_clock - steady_clock::now());
        const SignalEvent event = run.signals.wait_for(left, keys);
        if (event == SignalEvent::stop ||
            (event == SignalEvent::input && is_quit_key(terminal::read_key()))) {
            return;
        }
        const auto now = steady_clock::now();
        if (event == SignalEvent::resize || now >= next_clock) {
            handler.redraw();
            next_clock = now + clock_step;
        }
    }
}

std::shared_ptr<terminal::LiveRegion> make_region(const std::shared_ptr<TerminalWriter>& writer,
                                                  double refresh_per_second) {
    terminal::LiveOptions options;
    options.auto_refresh = true;
    options.refresh_per_second = refresh_per_second;
    options.anchor = terminal::LiveAnchor::screen_home;  // the dashboard owns the screen
    options.columns = terminal::terminal_columns;
    return std::make_shared<terminal::LiveRegion>(
        [writer](std::string_view text) { writer->write(text); }, options);
}

// The monitoring loop feeding the live region until the stop request. The region and the
// update handler are shared with the callbacks, so a cycle that outlives the stop time-out
// still finds them alive (and draws nothing, the region being stopped by then).
void monitor(const Dashboard& run, std::int64_t starting_limit,
             const std::shared_ptr<ui::DisplayController>& controller,
             const std::shared_ptr<TerminalWriter>& writer,
             const std::shared_ptr<terminal::LiveRegion>& region) {
    LiveUpdateSinks sinks;
    // Drawn at once: a resize must not wait for the region's next tick.
    sinks.show = [region](terminal::Lines content) { region->update(std::move(content), true); };
    sinks.emit = [writer](std::string_view text) { writer->write(text); };
    sinks.clock = run.clock.now;
    sinks.api_request = run.context.api_request;
    sinks.stdout_is_terminal = run.stdout_is_terminal;
    sinks.usage_index = run.usage_index;
    auto handler =
        std::make_shared<LiveUpdateHandler>(run.args, starting_limit, controller, std::move(sinks));

    const int interval = run.args.refresh_rate > 0 ? run.args.refresh_rate : DEFAULT_REFRESH_RATE;
    const auto loading = [region, controller, plan = run.args.plan,
                          timezone = run.args.timezone](const utils::Progress& progress) {
        region->update(
            controller->create_loading_display(plan, timezone, terminal::progress_text(progress)));
    };
    monitoring::MonitoringOrchestrator orchestrator(
        monitoring::Seconds(interval), run.paths,
        with_loading_progress(run.clock.analyze, loading));
    orchestrator.set_options(monitoring_options_of(run.args));
    orchestrator.data_manager().keep_reads();
    orchestrator.register_update_callback(
        [handler](const monitoring::MonitoringUpdate& update) { handler->on_data_update(update); });
    orchestrator.register_session_callback(
        [handler](std::string_view event, const std::string& id, const core::SessionBlock* block) {
            handler->on_session_change(event, id, block);
        });
    orchestrator.start();
    if (wait_for_initial_data(run, orchestrator)) {
        watch_dashboard(run, *handler);
    }
    orchestrator.stop();
}

// The starting limit; a slow read of it shows its progress on standard error.
std::int64_t starting_limit_of(const Dashboard& run) {
    const auto progress = error_progress_line(run.context, run.err);
    return get_initial_token_limit(run.args, run.paths, run.out,
                                   with_progress(run.clock.analyze, progress->reporter()));
}

// Steps from the starting limit to the stop request; returns when the user stops it.
void run_dashboard(const Dashboard& run) {
    const std::int64_t starting_limit = starting_limit_of(run);
    const auto controller = make_controller(run);
    const double refresh_per_second =
        run.args.refresh_per_second > 0 ? run.args.refresh_per_second : DEFAULT_REFRESH_PER_SECOND;
    logger().info(display_refresh_rate_message(refresh_per_second));
    logger().info("Data refresh rate: " + std::to_string(run.args.refresh_rate) + " seconds");

    const auto writer = std::make_shared<TerminalWriter>(run.out);
    const auto region = make_region(writer, refresh_per_second);
    region->update(controller->create_loading_display(run.args.plan, run.args.timezone));
    if (run.signals.take_pending()) {
        return;  // stopped while the limit was computed: no need to show the dashboard
    }
    run.terminal.enter_alternate_screen();
    const RegionGuard leave_region(*region, *writer);
    region->start();
    monitor(run, starting_limit, controller, writer, region);
}

int run_stages(core::RunArgs& args, std::ostream& out, std::ostream& err,
               const terminal::Console& console, terminal::TerminalSession& terminal,
               const StopSignals& signals, const LiveContext& context) {
    const std::vector<std::string> paths = find_data_paths(args, out);
    if (paths.empty()) {
        return 0;
    }
    args.data_paths = paths;
    args.data_path = paths.front();
    logger().info("Using data paths: " + joined(paths));

    // Kept in memory between the dashboard's refreshes, so that each reads only what changed.
    const RunUsageIndex usage_index(args, context.home.value_or(utils::home_dir()));
    RunClock clock = run_clock(context, args);
    clock.analyze = usage_index.with_index(std::move(clock.analyze), LIVE_INDEX_SAVE_INTERVAL);
    const Dashboard run{
        args,
        paths,
        out,
        err,
        console,
        terminal,
        signals,
        context,
        std::move(clock),
        usage_index.index(),
        context.stdout_is_terminal.value_or(terminal::is_terminal(terminal::STANDARD_OUTPUT))};
    run_dashboard(run);
    usage_index.save();
    // Restored once, before the message: leaving the alternate screen again after it would
    // move the cursor back over the message on some terminals.
    terminal.restore();
    terminal::print_themed(std::string("\n\n") + MONITORING_STOPPED_MESSAGE, "info", out);
    return 0;
}

}  // namespace

monitoring::AnalyzeFunction with_loading_progress(monitoring::AnalyzeFunction analyze,
                                                  utils::ProgressFunction progress) {
    auto first = std::make_shared<std::atomic<bool>>(true);
    return [analyze = std::move(analyze), progress = std::move(progress),
            first](data::AnalyzeOptions options) {
        if (first->load()) {
            options.progress = progress;
        }
        std::optional<data::AnalysisResult> result = analyze(options);
        first->store(false);
        return result;
    };
}

std::string display_refresh_rate_message(double refresh_per_second) {
    const auto period_ms =
        static_cast<std::int64_t>(utils::round_to(1000.0 / refresh_per_second, 0));
    return "Display refresh rate: " + utils::format_float(refresh_per_second) + " Hz (" +
           std::to_string(period_ms) + "ms)";
}

int run_monitoring(core::RunArgs& args, std::ostream& out, std::ostream& err) {
    return run_monitoring_with(args, out, err, LiveContext{});
}

int run_monitoring_with(core::RunArgs& args, std::ostream& out, std::ostream& err,
                        const LiveContext& context) {
    const StopSignals signals;  // before any thread starts, so every thread inherits the block
    const terminal::Console console = terminal::get_themed_console(lower(args.theme), out);
    terminal::TerminalSession terminal(out);
    try {
        return run_stages(args, out, err, console, terminal, signals, context);
    } catch (...) {
        terminal.restore();
        terminal::handle_error_and_exit(terminal.saved(), std::current_exception(), out, err);
    }
}

}  // namespace tallyhawk::cli
