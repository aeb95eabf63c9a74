#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallyhawk/core/settings.h"
#include "tallyhawk/data/aggregator.h"
#include "tallyhawk/terminal/console.h"
#include "tallyhawk/terminal/table.h"
#include "tallyhawk/utils/json.h"
#include "tallyhawk/utils/progress.h"

namespace tallyhawk::ui {

// Cell texts of the daily and monthly tables.
std::string format_number(double value, int decimals = 0);
std::string format_number_abbreviated(double value);
std::string format_currency(double amount, std::string_view currency = "USD");
std::string render_sparkline(const std::vector<double>& values);

struct TableViewOptions {
    std::string timezone = "UTC";
    std::optional<std::string> date_format;  // strftime-style pattern for the period column
    bool abbreviate_tokens = false;
    bool sparklines = false;
    bool breakdown = false;  // per-model rows under each period
};

// A model key shortened to its family and version ("opus-4-6", "sonnet-3-5"); a name that
// shows no family comes back unchanged.
std::string short_model_name(std::string_view model);

// The whole view: the summary panel, an empty line, the table and its notes, never wider
// than `width` and never splitting a number, date, amount or model name. Too narrow for the
// full table, it shortens model names, then drops the cache columns, then input and output,
// and below that writes one "key: value" line per figure. No width: the natural width.
// Throws std::invalid_argument for a view other than the five history views.
terminal::Lines render_usage_view(const std::vector<data::UsageRow>& rows, std::string_view view,
                                  const TableViewOptions& options,
                                  const terminal::StyleSheet& sheet, std::optional<int> width);

// The filters and row query that the options ask for.
data::UsageFilters filters_of(const core::RunArgs& args);
data::RowQuery row_query_of(const core::RunArgs& args, std::string_view view);
TableViewOptions table_options_of(const core::RunArgs& args);

// Builds the summary panel and the table of period records (see data::UsageAggregator).
class TableViewsController {
  public:
    explicit TableViewsController(const terminal::Console* console = nullptr)
        : m_console(console) {}

    terminal::Table create_daily_table(const std::vector<utils::Json>& rows,
                                       const utils::Json& totals,
                                       const TableViewOptions& options) const;
    terminal::Table create_monthly_table(const std::vector<utils::Json>& rows,
                                         const utils::Json& totals,
                                         const TableViewOptions& options) const;
    // Throws std::invalid_argument("Invalid view type: <view>") for anything but daily/monthly.
    terminal::Table create_aggregate_table(const std::vector<utils::Json>& rows,
                                           const utils::Json& totals, std::string_view view,
                                           const TableViewOptions& options) const;
    terminal::Panel create_summary_panel(std::string_view view, const utils::Json& totals,
                                         std::string_view period) const;

    // Prints the summary panel, an empty line and the table. The plan and token limit are
    // accepted for the callers' sake but not shown.
    void display_aggregated_view(const std::vector<utils::Json>& rows, std::string_view view,
                                 const TableViewOptions& options, std::string_view plan = "custom",
                                 std::int64_t token_limit = 0,
                                 const terminal::Console* console = nullptr) const;

  private:
    const terminal::Console* m_console;
};

// Totals over the rows: the four counts, total_tokens, total_cost, entries_count.
utils::Json table_totals(const std::vector<utils::Json>& rows);

struct TableRunHooks {
    // The starting token limit (it may print its own progress lines); unset: not computed.
    std::function<std::int64_t()> initial_token_limit;
    // Blocks until the user interrupts. Unset when standard output is no terminal: the
    // view then returns right after printing instead of waiting for Ctrl+C.
    std::function<void()> wait_for_interrupt;
    // Told how the read of the history goes; unset: nobody asks.
    utils::ProgressFunction read_progress;
    // The table's width: set, the console's width; unset, its natural width (a pipe).
    bool fit_to_console = true;
    // The usage index the read uses (see data::ReadOptions); nullptr: none.
    std::shared_ptr<data::UsageIndex> usage_index = nullptr;
};

// Aggregates the history and prints the view once; failures become the logged error and
// an "Error displaying <view> view: ..." line. Never throws.
void run_table_view(const core::RunArgs& args, const std::vector<std::string>& data_paths,
                    std::string_view view, const terminal::Console& console,
                    const TableRunHooks& hooks = {}) noexcept;

}  // namespace tallyhawk::ui
