#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallyhawk/core/settings.h"
#include "tallyhawk/data/aggregator.h"
#include "tallyhawk/terminal/table.h"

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

}  // namespace tallyhawk::ui
