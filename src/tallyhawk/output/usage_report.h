#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tallyhawk/data/aggregator.h"
#include "tallyhawk/data/usage_filters.h"
#include "tallyhawk/utils/json.h"

namespace tallyhawk::output {

inline constexpr std::string_view USAGE_REPORT_SCHEMA_VERSION = "1.0";

// Sums over rows; `total_tokens` counts all four kinds of tokens.
struct UsageTotals {
    data::AggregatedStats stats;

    std::int64_t total_tokens() const;
};
UsageTotals totals_of(const std::vector<data::UsageRow>& rows);

// Adds the seven figures of a row, a model or the totals to `out`, in the warehouse
// roll-up's names (input_tokens ... total_tokens, total_cost, entries_count).
void add_figures_to(utils::Json& out, const data::AggregatedStats& stats);

// The versioned JSON document of a history view: schema_version, view, timezone, filters,
// rows (each with its per-model figures) and totals.
utils::Json usage_report_json(const std::vector<data::UsageRow>& rows, std::string_view view,
                              std::string_view timezone, const data::UsageFilters& filters);

// The rows as CSV: the same columns in the same order for every run of a view (blocks add
// start, end, is_active and is_gap after the period), the model names joined by ";".
std::string usage_report_csv(const std::vector<data::UsageRow>& rows, std::string_view view);

}  // namespace tallyhawk::output
