/*
 * Runs one measurement and prints it. run_once_with finds the data directories and runs a single
 * forced refresh of a MonitoringOrchestrator, whose analysis reports its progress on err. It then
 * reads the official limits, the optional API limits and the calibrations against one epoch, saves
 * the usage index and builds a UsageSnapshot. The snapshot is used, in this order, for the
 * terminal title, the printed form and the optional state file, and its status code becomes the
 * exit code. Any step that ends the run early prints one message on err and returns ONCE_FAILURE.
 */
#include "tallyhawk/cli/once_runner.h"

#include <ostream>
#include <string>
#include <vector>

#include "tallyhawk/cli/usage_cache.h"
#include "tallyhawk/data/analysis.h"
#include "tallyhawk/data/data_paths.h"
#include "tallyhawk/monitoring/orchestrator.h"
#include "tallyhawk/output/formatters.h"
#include "tallyhawk/output/state_file.h"
#include "tallyhawk/terminal/progress_line.h"
#include "tallyhawk/terminal/terminal_control.h"
#include "tallyhawk/ui/display_controller.h"
#include "tallyhawk/utils/logging.h"
#include "tallyhawk/utils/paths.h"

namespace tallyhawk::cli {

using utils::Json;

namespace {

// Function-local static, built on first use and shared by both warning paths in this file.
const utils::Logger& logger() {
    static const utils::Logger instance("tallyhawk.cli.once");
    return instance;
}

// Both OfficialLimits and ApiLimits go through this template, so each must have `stale`,
// `five_hour` and `seven_day`. A stale record counts as not fresh even when both windows carry a
// percentage.
template <typename Limits>
bool fresh_percentage(const std::optional<Limits>& limits) {
    if (!limits || limits->stale) {
        return false;
    }
    const auto has = [](const std::optional<output::WindowReading>& window) {
        return window && window->used_percentage.has_value();
    };
    return has(limits->five_hour) || has(limits->seven_day);
}

// Removes bytes 0x00 to 0x1f and 0x7f, and keeps bytes from 0x80 up, so multibyte UTF-8 text
// survives. For example, "a\tb" becomes "ab".
std::string without_control_characters(std::string text) {
    std::erase_if(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
    return text;
}

// The analysis the run uses: the given one or analyze_usage, with the run's clock, telling
// `progress` how its read goes.
monitoring::AnalyzeFunction analysis_for(const OnceContext& context,
                                         utils::ProgressFunction progress) {
    // An empty context.analyze falls back to data::analyze_usage.
    monitoring::AnalyzeFunction analyze = context.analyze;
    if (!analyze) {
        analyze = [](const data::AnalyzeOptions& options) { return data::analyze_usage(options); };
    }
    return
        [analyze, now = context.now, progress = std::move(progress)](data::AnalyzeOptions options) {
            if (now) {
                options.now = *now;
            }
            options.progress = progress;
            return analyze(options);
        };
}

// The limit the snapshot measures against: the cycle's limit, else the plan's own.
std::int64_t run_token_limit(const core::RunArgs& args,
                             const monitoring::MonitoringUpdate& update) {
    // A token_limit of 0 on the update means the cycle gave none. The plan's limit then comes from
    // cycle_token_limit with options rebuilt from args. A custom plan's explicit limit is applied
    // last.
    const monitoring::MonitoringOptions options = monitoring_options_of(args);
    const std::int64_t base = update.token_limit != 0
                                  ? update.token_limit
                                  : monitoring::cycle_token_limit(&options, *update.data);
    return effective_token_limit(args, base);
}

void print_line(std::ostream& out, const std::string& text) {
    out << text << '\n' << std::flush;
}

// Prints the snapshot in the form --output (and --compact) asks for. Returns 0, or the
// exit code that ends the run.
int print_snapshot(const core::RunArgs& args, const data::AnalysisResult& data,
                   std::int64_t token_limit, const output::UsageSnapshot& snapshot,
                   std::ostream& out, std::ostream& err) {
    // json, text and csv are checked before --compact, so --compact only changes the default rich
    // form. csv is refused here with ONCE_FAILURE.
    if (args.output == "json") {
        print_line(out, output::format_json(snapshot));
    } else if (args.output == "text") {
        print_line(out, output::format_text(snapshot));
    } else if (args.output == "csv") {
        print_line(err, CSV_OUTPUT_MESSAGE);
        return ONCE_FAILURE;
    } else if (args.compact) {
        print_line(out,
                   output::format_compact(snapshot, output::clock_format_of(args.time_format)));
    } else {
        // Passes the rich screen's code through; render_rich_once always returns 0.
        return render_rich_once(data, args, token_limit, snapshot, out, err);
    }
    return 0;
}

}  // namespace

output::SnapshotOptions snapshot_options(const core::RunArgs& args) {
    output::SnapshotOptions options;
    options.plan = args.plan;
    // A data_paths list wins over the single data_path. With neither set, options.data_paths keeps
    // its default.
    if (!args.data_paths.empty()) {
        options.data_paths = args.data_paths;
    } else if (args.data_path) {
        options.data_paths.push_back(*args.data_path);
    }
    return options;
}

ui::ScreenOptions screen_options(const core::RunArgs& args) {
    ui::ScreenOptions options;
    options.plan = args.plan;
    options.timezone = args.timezone;
    options.time_format = args.time_format;
    options.theme = args.theme;
    options.custom_limit_tokens = args.custom_limit_tokens;
    options.hide_model_distribution = args.hide_model_distribution;
    options.no_header = args.no_header;
    options.no_emoji = args.no_emoji;
    options.no_color = args.no_color;
    return options;
}

monitoring::MonitoringOptions monitoring_options_of(const core::RunArgs& args) {
    monitoring::MonitoringOptions options;
    options.plan = args.plan;
    // An empty filter is sent as "all".
    options.filter_models = args.filter_models.empty() ? "all" : args.filter_models;
    options.write_warehouse = args.warehouse;
    options.warehouse_file = args.warehouse_file;
    options.warehouse_retention_days = args.warehouse_retention_days;
    return options;
}

std::int64_t effective_token_limit(const core::RunArgs& args, std::int64_t base_limit) {
    // Applies only to the "custom" plan, and a value of 0 counts as unset. For example, plan
    // custom with 500000 gives 500000; plan custom with 0, or any other plan, gives base_limit.
    if (args.plan == "custom" && args.custom_limit_tokens && *args.custom_limit_tokens != 0) {
        return *args.custom_limit_tokens;
    }
    return base_limit;
}

bool has_fresh_limit_percentage(const std::optional<output::OfficialLimits>& limits) {
    return fresh_percentage(limits);
}

bool has_fresh_limit_percentage(const std::optional<output::ApiLimits>& limits) {
    return fresh_percentage(limits);
}

std::optional<output::ApiLimits> read_optional_api_limits(
    const core::RunArgs& args, const std::optional<output::OfficialLimits>& official,
    std::int64_t now_epoch, const output::HttpGet& request) {
    // Skips the API entirely when --api is off or the official record already has a fresh
    // percentage: no request is made and the cache is not touched.
    if (!args.api || has_fresh_limit_percentage(official)) {
        return std::nullopt;
    }
    output::ApiOptions options;
    options.enabled = true;
    if (args.api_cache_file) {
        options.cache_path = utils::expand_user(*args.api_cache_file);
    }
    options.now_epoch = now_epoch;
    // A non-positive --api-ttl falls back to API_TTL_SECONDS.
    options.ttl_seconds = args.api_ttl_seconds > 0 ? args.api_ttl_seconds : output::API_TTL_SECONDS;
    options.request = request;
    return output::read_api_limits(options);
}

output::LimitCalibrations read_limit_calibrations(const core::RunArgs& args,
                                                  output::CalibrationNeed need,
                                                  const output::WindowStarts& starts,
                                                  std::int64_t now_epoch,
                                                  std::shared_ptr<data::UsageIndex> usage_index,
                                                  std::shared_ptr<output::HeldCalibration> held) {
    // Every std::exception becomes a logged warning and an empty LimitCalibrations, so a
    // calibration failure never ends the run.
    try {
        output::CalibrationSources sources;
        // Only an explicit list is copied. An empty list leaves the sources at their default, and
        // args.data_path is not consulted.
        if (!args.data_paths.empty()) {
            sources.data_paths = args.data_paths;
        }
        sources.filter_models = args.filter_models;
        sources.history_path = output::default_history_path(utils::home_dir());
        sources.usage_index = std::move(usage_index);
        sources.held = std::move(held);
        return output::load_limit_calibrations(sources, need, starts, now_epoch);
    } catch (const std::exception& error) {
        logger().warning(std::string("Failed to calibrate the limits: ") + error.what());
        return {};
    }
}

void maybe_set_terminal_title(const core::RunArgs& args, const output::UsageSnapshot& snapshot,
                              std::ostream& out, bool out_is_terminal) {
    if (!args.set_terminal_title) {
        return;
    }
    // An empty --title-format uses DEFAULT_TITLE_FORMAT.
    const std::string_view title_format =
        args.title_format.empty() ? output::DEFAULT_TITLE_FORMAT : args.title_format;
    const std::string title = without_control_characters(output::format_terminal_title(
        snapshot, title_format, output::clock_format_of(args.time_format)));
    terminal::set_terminal_title(title, out, out_is_terminal);
}

bool maybe_write_state(const core::RunArgs& args, const output::UsageSnapshot& snapshot) {
    // A disabled state file counts as success, so the caller prints no failure.
    if (!args.write_state) {
        return true;
    }
    try {
        const auto path =
            args.state_file ? utils::expand_user(*args.state_file) : output::default_state_path();
        output::write_state_file(snapshot, path);
        return true;
    } catch (const std::exception& error) {
        logger().warning(std::string("Failed to write state file: ") + error.what());
        return false;
    }
}

int render_rich_once(const data::AnalysisResult& data, const core::RunArgs& args,
                     std::int64_t token_limit, const output::UsageSnapshot& snapshot,
                     std::ostream& out, std::ostream& /*err*/) {
    // The screen shows the moment the snapshot measured, so both read the same clock.
    ui::render_once_screen(data, screen_options(args), token_limit, snapshot, out,
                           snapshot.generated_at);
    return 0;
}

int run_once(core::RunArgs& args, std::ostream& out, std::ostream& err) {
    return run_once_with(args, out, err, OnceContext{});
}

int run_once_with(core::RunArgs& args, std::ostream& out, std::ostream& err,
                  const OnceContext& context) {
    // Without any existing directory, the diagnostic is printed and the run fails. Otherwise the
    // found directories replace args.data_paths and the first becomes args.data_path. Later
    // helpers such as snapshot_options and read_limit_calibrations read those args.
    data::FoundDataPaths found = data::find_data_paths(args.data_paths);
    if (found.paths.empty()) {
        print_line(err, found.diagnostic);
        return ONCE_FAILURE;
    }
    args.data_paths = std::move(found.paths);
    args.data_path = args.data_paths.front();

    const RunUsageIndex usage_index(args);
    std::optional<monitoring::MonitoringUpdate> update;
    {
        terminal::ProgressLine progress(
            err, context.stderr_is_terminal.value_or(terminal::is_error_terminal(err)));
        // A non-positive refresh rate falls back to 10 seconds. Only one forced refresh runs, so
        // the interval never elapses here.
        const int interval = args.refresh_rate > 0 ? args.refresh_rate : 10;
        monitoring::MonitoringOrchestrator orchestrator(
            monitoring::Seconds(interval), args.data_paths,
            usage_index.with_index(analysis_for(context, progress.reporter())));
        // Set before force_refresh so that the single refresh uses the run's plan, filter and
        // warehouse options.
        orchestrator.set_options(monitoring_options_of(args));
        update = orchestrator.force_refresh();
        orchestrator.stop();
    }
    // An empty update means no data was analysed. It ends the run with the no-data message.
    if (!update) {
        print_line(err, NO_USAGE_DATA_MESSAGE);
        return ONCE_FAILURE;
    }
    const data::AnalysisResult& data = *update->data;
    const std::int64_t token_limit = run_token_limit(args, *update);

    // One epoch serves every limit read, so official, API and calibration figures describe the
    // same moment. context.now pins it.
    const std::int64_t now_epoch = (context.now ? *context.now : utils::now_utc()).epoch_seconds();
    const auto official = output::read_official_limits(now_epoch);
    // Each read depends on the previous one: the API is consulted only without fresh official
    // figures, and the calibration need and window starts are derived from both.
    const auto api = read_optional_api_limits(args, official, now_epoch, context.api_request);
    const auto calibrations = read_limit_calibrations(
        args, output::calibration_need(official, api),
        output::window_starts(official, data, now_epoch), now_epoch, usage_index.index());
    // Saved after the calibration read, the last one that can use the index, and before printing,
    // so a print failure does not lose it.
    usage_index.save();
    const output::UsageSnapshot snapshot = output::build_snapshot(
        data, snapshot_options(args), token_limit, official, api, context.now, calibrations);

    // Defaults to the real standard-output check unless the context overrides it.
    const bool out_is_terminal =
        context.stdout_is_terminal.value_or(terminal::is_terminal(terminal::STANDARD_OUTPUT));
    maybe_set_terminal_title(args, snapshot, out, out_is_terminal);
    // A print failure (csv) returns here, so no state file is written for it.
    if (const int code = print_snapshot(args, data, token_limit, snapshot, out, err); code != 0) {
        return code;
    }
    // A failed state write turns an otherwise printed run into ONCE_FAILURE.
    if (!maybe_write_state(args, snapshot)) {
        print_line(err, STATE_FILE_FAILED_MESSAGE);
        return ONCE_FAILURE;
    }
    return output::snapshot_status_code(snapshot);
}

}  // namespace tallyhawk::cli
