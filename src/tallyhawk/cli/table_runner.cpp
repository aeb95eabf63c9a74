/*
 * Runs table-style usage reports. run_table_report finds the data directories, then exports the
 * view's rows as JSON or CSV, or shows a table; the usage index is saved at the end either way.
 * history_rows reads rows through a UsageAggregator: whole entries for the blocks view, the
 * compact history for the others. show_table builds a console and TableRunHooks. run_table_view
 * then announces the starting limit, prints the table and, on a terminal, blocks until Ctrl+C.
 * run_table_view catches every std::exception itself, logging it and printing a styled error line.
 */
#include "tallyhawk/cli/table_runner.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>

#include "tallyhawk/cli/initial_limit.h"
#include "tallyhawk/cli/stop_signals.h"
#include "tallyhawk/cli/usage_cache.h"
#include "tallyhawk/data/aggregator.h"
#include "tallyhawk/data/data_paths.h"
#include "tallyhawk/output/formatters.h"
#include "tallyhawk/output/usage_report.h"
#include "tallyhawk/terminal/console.h"
#include "tallyhawk/terminal/progress_line.h"
#include "tallyhawk/terminal/terminal_control.h"
#include "tallyhawk/terminal/themes.h"
#include "tallyhawk/ui/table_views.h"
#include "tallyhawk/utils/instant.h"
#include "tallyhawk/utils/logging.h"

namespace tallyhawk::cli {

namespace {

// Standard error's file descriptor, used for the colour check of the limit announcement.
constexpr int STANDARD_ERROR_FD = 2;

const utils::Logger LOG("tallyhawk.cli.table_runner");

// Lower-cases byte by byte through unsigned char, so bytes above 0x7f never reach std::tolower as
// negative values.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The existing data directories; none: the diagnostic of the candidates on `err`.
std::vector<std::string> find_data_paths(const core::RunArgs& args, std::ostream& err) {
    // Prints the diagnostic but returns the empty list, and the caller carries on with it.
    data::FoundDataPaths found = data::find_data_paths(args.data_paths);
    if (found.paths.empty()) {
        err << found.diagnostic << '\n' << std::flush;
    }
    return std::move(found.paths);
}

// The rows of the query's view; nullopt when the history holds no entry. Only the blocks view
// needs whole entries; every other view sums the compact history.
std::optional<std::vector<data::UsageRow>> history_rows(const data::UsageAggregator& aggregator,
                                                        const data::RowQuery& query) {
    // nullopt means the history holds no entry, which callers tell apart from a query that matched
    // no rows.
    if (query.view == "blocks") {
        const std::vector<core::UsageEntry> entries = aggregator.load_entries();
        if (entries.empty()) {
            return std::nullopt;
        }
        return aggregator.rows(entries, query);
    }
    const data::UsageHistory history = aggregator.load_history();
    if (history.entries.empty()) {
        return std::nullopt;
    }
    return aggregator.rows(history, query);
}

// The JSON or CSV document of the view.
void export_view(const core::RunArgs& args, const std::vector<std::string>& paths,
                 const RunUsageIndex& usage_index, std::ostream& out, std::ostream& err) {
    std::vector<data::UsageRow> rows;
    // Without directories the rows stay empty, but a document is still written, so an export
    // always prints something.
    if (!paths.empty()) {
        data::UsageAggregator aggregator(paths, args.view, args.timezone, args.reset_hour,
                                         args.filter_models);
        terminal::ProgressLine progress(err, terminal::is_error_terminal(err));
        aggregator.set_progress(progress.reporter());
        aggregator.set_usage_index(usage_index.index());
        data::RowQuery query = ui::row_query_of(args, args.view);
        query.now = utils::now_utc();
        // An empty history becomes an empty row list.
        rows = history_rows(aggregator, query).value_or(std::vector<data::UsageRow>{});
    }
    if (args.output == "csv") {
        out << output::usage_report_csv(rows, args.view);
    } else {
        out << output::format_json(
                   output::usage_report_json(rows, args.view, args.timezone, ui::filters_of(args)))
            << '\n';
    }
    out.flush();
}

// The starting limit's announcements (for the custom plan the P90 lines) on `err`, in
// colour only where colour is allowed there.
std::int64_t announce_initial_limit(const core::RunArgs& args,
                                    const std::vector<std::string>& paths,
                                    const RunUsageIndex& usage_index, std::ostream& err) {
    std::ostringstream lines;
    // The announcement goes to a string buffer first, so its colour can be stripped before it
    // reaches err.
    const std::int64_t limit =
        get_initial_token_limit(args, paths, lines, usage_index.with_index({}));
    // Colour requires err to be std::cerr itself, file descriptor 2 to be a terminal and
    // --no-color to be off. Any other stream, such as a string stream, always gets plain text.
    const bool colour =
        &err == &std::cerr &&
        terminal::colour_allowed(args.no_color, terminal::is_terminal(STANDARD_ERROR_FD));
    // Matches SGR escape sequences (ESC, '[', digits or semicolons, 'm'); they are removed when
    // colour is off.
    static const std::regex SGR("\x1b\\[[0-9;]*m");
    err << (colour ? lines.str() : std::regex_replace(lines.str(), SGR, "")) << std::flush;
    return limit;
}

terminal::Console table_console(const core::RunArgs& args, std::ostream& out, bool is_terminal) {
    // The theme name is lower-cased before lookup, so "Dark" and "dark" pick the same theme.
    const terminal::Console themed = terminal::get_themed_console(lower(args.theme), out);
    const bool plain = !terminal::colour_allowed(args.no_color, is_terminal);
    // A new console on `out` that reuses the theme's style sheet, takes its width from
    // table_width, and is plain when colour is not allowed.
    return terminal::Console(out, themed.shared_sheet(), terminal::table_width(is_terminal), plain);
}

void show_table(core::RunArgs& args, const std::vector<std::string>& paths,
                const RunUsageIndex& usage_index, std::ostream& out, std::ostream& err) {
    // Counts as a terminal only when `out` is std::cout and standard output is a terminal.
    const bool is_terminal = &out == &std::cout && terminal::is_terminal(terminal::STANDARD_OUTPUT);
    // Before any reading thread starts, so that every thread inherits the blocked signals.
    std::optional<StopSignals> signals;
    // Off a terminal there is no StopSignals and no wait hook, so the table is printed and the
    // call returns.
    if (is_terminal) {
        signals.emplace();
    }
    const terminal::Console console = table_console(args, out, is_terminal);
    TableRunHooks hooks;
    // Captures by reference; the hooks are used only within run_table_view, during this call.
    hooks.initial_token_limit = [&] {
        return announce_initial_limit(args, paths, usage_index, err);
    };
    hooks.usage_index = usage_index.index();
    hooks.fit_to_console = terminal::table_width(is_terminal).has_value();
    terminal::ProgressLine progress(err, terminal::is_error_terminal(err));
    hooks.read_progress = progress.reporter();
    if (signals) {
        // Saves the index before blocking, so it is written while the table waits on screen, not
        // only after Ctrl+C.
        hooks.wait_for_interrupt = [&] {
            usage_index.save();
            signals->wait();
        };
    }
    run_table_view(args, paths, args.view, console, hooks);
}

}  // namespace

void run_table_view(const core::RunArgs& args, const std::vector<std::string>& data_paths,
                    std::string_view view, const terminal::Console& console,
                    const TableRunHooks& hooks) noexcept {
    const std::string view_name(view);
    try {
        data::UsageAggregator aggregator(data_paths, view_name, args.timezone, args.reset_hour,
                                         args.filter_models.empty() ? "all" : args.filter_models);
        aggregator.set_progress(hooks.read_progress);
        aggregator.set_usage_index(hooks.usage_index);
        LOG.info("Loading " + view_name + " usage data...");
        data::RowQuery query = ui::row_query_of(args, view);
        query.now = utils::now_utc();
        // The rows hold all the table needs: the history is not held while the starting
        // limit's analysis reads the logs again.
        const std::optional<std::vector<data::UsageRow>> rows = history_rows(aggregator, query);
        if (!rows) {
            console.print("[warning]No usage data found for " + view_name + " view[/warning]");
            return;
        }
        if (hooks.initial_token_limit) {
            // The returned limit is discarded.
            hooks.initial_token_limit();  // computed for its announcement; the table omits it
        }
        console.print(ui::render_usage_view(
            *rows, view, ui::table_options_of(args), console.sheet(),
            hooks.fit_to_console ? std::optional(console.width()) : std::nullopt));
        if (hooks.wait_for_interrupt) {
            console.print(std::vector<std::string>{"", "[info]Press Ctrl+C to exit[/info]"});
            hooks.wait_for_interrupt();
            console.print(std::vector<std::string>{"", "[info]Exiting...[/info]"});
        }
    } catch (const std::exception& error) {
        // Keeps the function noexcept: any std::exception is logged and shown instead of
        // propagating.
        LOG.error(std::string("Error in table view: ") + error.what(),
                  utils::describe_exception(error));
        try {
            // The line is styled with the sheet's "error" style, or left plain when the console is
            // plain or the sheet has no such style.
            console.print(terminal::Lines{terminal::StyledLine(
                "Error displaying " + view_name + " view: " + error.what(),
                console.plain() ? terminal::Style{}
                                : console.sheet().resolve("error").value_or(terminal::Style{}))});
        } catch (...) {
            // Nothing more can be shown when the console itself fails.
        }
    }
}

int run_table_report(core::RunArgs& args, std::ostream& out, std::ostream& err) {
    // Found directories replace the ones in args. When none are found, args keep what was given.
    const std::vector<std::string> paths = find_data_paths(args, err);
    if (!paths.empty()) {
        args.data_paths = paths;
        args.data_path = paths.front();
    }
    const RunUsageIndex usage_index(args);
    // json and csv are exported even without directories, as an empty document. A table is shown
    // only when directories were found.
    if (args.output == "json" || args.output == "csv") {
        export_view(args, paths, usage_index, out, err);
    } else if (!paths.empty()) {
        show_table(args, paths, usage_index, out, err);
    }
    usage_index.save();
    // Always 0, even when no data was found or the table view caught an error.
    return 0;
}

}  // namespace tallyhawk::cli
