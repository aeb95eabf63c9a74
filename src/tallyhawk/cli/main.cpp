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
#include "tallyhawk/utils/environment.h"
#include "tallyhawk/utils/logging.h"
#include "tallyhawk/utils/paths.h"

namespace tallyhawk::cli {

namespace {

// Exit codes of a run that cannot go on: a usage error, or a failure inside the run; with
// --once every failure is the one-shot mode's 30.
constexpr int USAGE_ERROR = 2;
constexpr int RUN_FAILED = 1;
constexpr int ONCE_FAILED = 30;

// A command line the user can mend: its one line, and the code of the mode asked for.
int usage_error(std::string_view line, bool once, std::ostream& err) {
    err << line << (line.ends_with('\n') ? "" : "\n") << std::flush;
    return once ? ONCE_FAILED : USAGE_ERROR;
}

// A failure inside the run: one line for the user; its trace goes to the log file only,
// where it helps without showing internal names.
int run_failure(const std::exception& error, bool once, std::ostream& err) {
    const std::string message = std::string("Monitor failed: ") + error.what();
    if (utils::logging_configured()) {
        utils::logger("tallyhawk.cli.main").error(message, utils::describe_exception(error));
    }
    err << message << '\n' << std::flush;
    return once ? ONCE_FAILED : RUN_FAILED;
}

int dispatch(core::RunArgs& args, std::ostream& out, std::ostream& err, const Runners& runners) {
    if (args.warehouse_import) {
        return runners.warehouse_import(args, out, err);
    }
    if (core::is_report_view(args.view)) {
        return runners.warehouse_report(args, out, err);
    }
    if (args.once) {
        return runners.once(args, out, err);
    }
    if (core::is_table_view(args.view)) {
        return runners.table(args, out, err);
    }
    // Live mode returns 0 when the user ends it; a non-zero result means it could not run.
    return runners.monitoring(args, out, err);
}

// Options, start-up and the run itself. Returns the exit code; errors propagate.
int start_and_run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                  const Runners& runners, Host host) {
    core::LoadContext context;
    if (host == Host::embedded) {
        context.environment = &utils::isolated_environment();
    }
    auto outcome = core::Settings::load_with_last_used(args, context);
    if (const auto* exit = std::get_if<core::ParserExit>(&outcome)) {
        if (exit->status != 0) {
            return usage_error(exit->text, has_arg(args, "--once"), err);
        }
        out << exit->text << std::flush;
        return 0;
    }
    const auto& settings = std::get<core::Settings>(outcome);
    if (host == Host::command_line) {
        setup_environment();
    }
    ensure_directories();
    std::optional<std::filesystem::path> log_file;
    if (settings.log_file) {
        log_file = utils::expand_user(settings.log_file->string());
    }
    setup_logging(settings.log_level, log_file, true);
    init_timezone(settings.timezone);
    core::RunArgs run_args = settings.to_run_args();
    return dispatch(run_args, out, err, runners);
}

// The last word on a failure that nothing else caught; the stream itself may be what failed.
void report_escaped(std::ostream& err, const char* what) noexcept {
    try {
        err.clear();
        err << "tallyhawk: " << what << '\n' << std::flush;
    } catch (...) {
        // Nothing is left to tell it to.
    }
}

}  // namespace

Runners Runners::standard() {
    return Runners{run_warehouse_report, run_once, run_monitoring, run_table_report,
                   run_warehouse_import};
}

int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, Host host) {
    return main(args, out, err, Runners::standard(), host);
}

int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
         const Runners& runners, Host host) {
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
        return start_and_run(args, out, err, runners, host);
    } catch (const core::SettingsError& error) {
        return usage_error(error.what(), once, err);
    } catch (const std::exception& error) {
        return run_failure(error, once, err);
    }
}

int main_from_c(int argc, char** argv, std::ostream& out, std::ostream& err) noexcept {
    return main_from_c(argc, argv, out, err, Runners::standard());
}

int main_from_c(int argc, char** argv, std::ostream& out, std::ostream& err,
                const Runners& runners) noexcept {
    bool once = false;
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        once = has_arg(args, "--once");
        return main(args, out, err, runners);
    } catch (const std::exception& error) {
        report_escaped(err, error.what());
    } catch (...) {
        report_escaped(err, "unknown error");
    }
    return once ? 30 : 1;
}

}  // namespace tallyhawk::cli
