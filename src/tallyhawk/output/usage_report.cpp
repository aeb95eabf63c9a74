/*
 * Builds the JSON and CSV forms of a usage history report from aggregated rows. Each row becomes
 * an object holding its period key, block fields when present, the seven figures, and a list of
 * per-model figures sorted by name. The JSON document wraps these rows with the schema version,
 * view, timezone, filters and totals summed over the same rows. The CSV form reuses those row
 * objects, flattens each model list into one ";"-joined string, and passes them to
 * data::format_csv with a column list that is fixed per view.
 */
#include "tallyhawk/output/usage_report.h"

#include <algorithm>

#include "tallyhawk/data/reports.h"
#include "tallyhawk/utils/instant.h"

namespace tallyhawk::output {

namespace {

using utils::Json;

// Sorts a copy of the breakdowns by model name, so the output order never depends on how the
// period stored them.
std::vector<std::pair<std::string, data::AggregatedStats>> models_by_name(
    const data::AggregatedPeriod& period) {
    auto models = period.model_breakdowns;
    std::sort(models.begin(), models.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return models;
}

void add_block_fields(Json& out, const data::UsageRow& row) {
    // Rows without a block get no start, end, is_active or is_gap keys at all, not nulls.
    if (!row.block) {
        return;
    }
    out["start"] = utils::to_iso(row.block->start);
    out["end"] = utils::to_iso(row.block->end);
    out["is_active"] = row.block->is_active;
    out["is_gap"] = row.block->is_gap;
}

Json row_json(const data::UsageRow& row) {
    Json out = Json::object();
    out["period"] = row.period.period_key;
    add_block_fields(out, row);
    add_figures_to(out, row.period.stats);
    Json models = Json::array();
    for (const auto& [model, stats] : models_by_name(row.period)) {
        Json item = Json::object();
        item["model"] = model;
        add_figures_to(item, stats);
        models.push_back(std::move(item));
    }
    out["models"] = std::move(models);
    return out;
}

// Absent filters become JSON null, so the filters object always carries all four keys.
Json optional_text(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// Only "blocks" adds the four block columns, placed right after period; every other view gets
// period, the seven figures and models.
std::vector<std::string> csv_columns(std::string_view view) {
    std::vector<std::string> columns = {"period"};
    if (view == "blocks") {
        columns.insert(columns.end(), {"start", "end", "is_active", "is_gap"});
    }
    columns.insert(columns.end(),
                   {"input_tokens", "output_tokens", "cache_creation_tokens", "cache_read_tokens",
                    "total_tokens", "total_cost", "entries_count", "models"});
    return columns;
}

}  // namespace

// total_tokens is computed by the stats rather than stored; cost and count are written under
// total_cost and entries_count.
void add_figures_to(Json& out, const data::AggregatedStats& stats) {
    out["input_tokens"] = stats.input_tokens;
    out["output_tokens"] = stats.output_tokens;
    out["cache_creation_tokens"] = stats.cache_creation_tokens;
    out["cache_read_tokens"] = stats.cache_read_tokens;
    out["total_tokens"] = stats.total_tokens();
    out["total_cost"] = stats.cost;
    out["entries_count"] = stats.count;
}

std::int64_t UsageTotals::total_tokens() const {
    return stats.total_tokens();
}

// Sums only the rows it is given, so the totals match the rows shown. An empty vector yields a
// default-constructed UsageTotals.
UsageTotals totals_of(const std::vector<data::UsageRow>& rows) {
    UsageTotals totals;
    for (const data::UsageRow& row : rows) {
        totals.stats.add(row.period.stats);
    }
    return totals;
}

Json usage_report_json(const std::vector<data::UsageRow>& rows, std::string_view view,
                       std::string_view timezone, const data::UsageFilters& filters) {
    Json report = Json::object();
    report["schema_version"] = USAGE_REPORT_SCHEMA_VERSION;
    report["view"] = std::string(view);
    report["timezone"] = std::string(timezone);
    report["filters"] = {{"since", optional_text(filters.since)},
                         {"until", optional_text(filters.until)},
                         {"project", optional_text(filters.project)},
                         {"order", filters.descending ? "desc" : "asc"}};
    Json row_array = Json::array();
    for (const data::UsageRow& row : rows) {
        row_array.push_back(row_json(row));
    }
    report["rows"] = std::move(row_array);
    Json totals = Json::object();
    add_figures_to(totals, totals_of(rows).stats);
    report["totals"] = std::move(totals);
    return report;
}

std::string usage_report_csv(const std::vector<data::UsageRow>& rows, std::string_view view) {
    Json csv_rows = Json::array();
    for (const data::UsageRow& row : rows) {
        Json line = row_json(row);
        std::string models;
        // The names arrive already sorted by row_json, so two models "a" and "b" give "a;b". The
        // string replaces the array under the same key.
        for (const Json& model : line["models"]) {
            models += (models.empty() ? "" : ";") + model["model"].get<std::string>();
        }
        line["models"] = models;
        csv_rows.push_back(std::move(line));
    }
    return data::format_csv(csv_columns(view), csv_rows);
}

}  // namespace tallyhawk::output
