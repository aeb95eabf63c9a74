#include "tallyhawk/cli/main.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <ostream>

#include "tallyhawk/cli/bootstrap.h"
#include "tallyhawk/cli/launcher.h"
#include "tallyhawk/cli/live_runner.h"
#include "tallyhawk/cli/once_runner.h"
#include "tallyhawk/cli/report_runner.h"
#include "tallyhawk/cli/table_runner.h"
#include "tallyhawk/core/settings.h"
#include "tallyhawk/output/statusline.h"
#include "tallyhawk/utils/logging.h"
#include "tallyhawk/utils/paths.h"

namespace tallyhawk::cli {

namespace {

bool has_arg(const std::vector<std::string>& args, std::string_view wanted) {
    return std::find(args.begin(), args.end(), wanted) != args.end();
}

bool is_report_view(std::string_view view) {
    return std::find(std::begin(core::WAREHOUSE_REPORT_VIEWS),
                     std::end(core::WAREHOUSE_REPORT_VIEWS),
                     view) != std::end(core::WAREHOUSE_REPORT_VIEWS);
}

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_ONCE_FAILED = 30;

int dispatch(core::RunArgs& args, std::ostream& out, std::ostream& err, const Runners& runners) {
    if (is_report_view(args.view)) {
        return runners.warehouse_report(args, out, err);
    }
    if (args.once) {
        return runners.once(args, out, err);
    }
    if (core::is_table_view(args.view) && runners.table) {
        return runners.table(args, out, err);
    }
    // Live mode returns 0 when the user ends it; a non-zero result means it could not run.
    return runners.monitoring(args, out, err);
}

// A rejected option value is a usage error: one line on standard error, nothing logged.
std::optional<core::LoadOutcome> load_settings(const std::vector<std::string>& args,
                                               std::ostream& err) {
    try {
        return core::Settings::load_with_last_used(args);
    } catch (const core::SettingsError& error) {
        err << "tallyhawk: error: " << error.what() << '\n' << std::flush;
        return std::nullopt;
    }
}

// Options, start-up and the run itself. Returns the exit code; errors propagate.
int start_and_run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                  const Runners& runners) {
    auto loaded = load_settings(args, err);
    if (!loaded) {
        return has_arg(args, "--once") ? EXIT_ONCE_FAILED : EXIT_USAGE;
    }
    auto& outcome = *loaded;
    if (const auto* exit = std::get_if<core::ParserExit>(&outcome)) {
        (exit->status == 0 ? out : err) << exit->text << std::flush;
        return exit->status;
    }
    const auto& settings = std::get<core::Settings>(outcome);
    setup_environment();
    ensure_directories();
    std::optional<std::filesystem::path> log_file;
    if (settings.log_file) {
        log_file = utils::expand_user(settings.log_file->string());
    }
    setup_logging(settings.log_level, log_file, true);
    init_timezone(settings.timezone);
    core::RunArgs run_args = settings.to_namespace();
    return dispatch(run_args, out, err, runners);
}

}  // namespace

Runners Runners::standard() {
    return Runners{run_warehouse_report, run_once, run_monitoring, run_table_report};
}

int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    return main(args, out, err, Runners::standard());
}

int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
         const Runners& runners) {
    if (has_arg(args, "--version") || has_arg(args, "-v")) {
        out << "tallyhawk " << get_version() << '\n' << std::flush;
        return 0;
    }
    if (runs_statusline_hook(args)) {
        return output::run_statusline(std::cin, out);
    }
    const bool once = has_arg(args, "--once");
    // Warnings raised before logging is configured (option loading) reach the caller's
    // error stream as bare messages.
    const utils::ScopedUnconfiguredStream early_messages(err);
    try {
        return start_and_run(args, out, err, runners);
    } catch (const std::exception& error) {
        const std::string trace = utils::describe_exception(error);
        utils::logger("tallyhawk.cli.main")
            .error(std::string("Monitor failed: ") + error.what(), trace);
        // Before configuration the record itself went to `err` with its trace.
        if (utils::logging_configured()) {
            err << trace << '\n' << std::flush;
        }
        return once ? 30 : 1;
    }
}

}  // namespace tallyhawk::cli
