#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallyhawk/data/usage_filters.h"
#include "tallyhawk/data/warehouse.h"
#include "tallyhawk/utils/instant.h"
#include "tallyhawk/utils/json.h"

namespace tallyhawk::data {

inline constexpr std::string_view REPORT_SCHEMA_VERSION = "1.0";
inline constexpr std::string_view WAREHOUSE_REPORT_VIEWS[] = {"burn-rate", "entries", "sessions"};

bool is_warehouse_report_view(std::string_view view);

// A report over typed records, written as JSON or CSV without a JSON tree of its rows: the
// entries view of a year of records has hundreds of thousands of rows.
struct WarehouseReport {
    // Every key of the report in its order; for the entries view, "entries" is left empty here
    // and its rows are `entries`.
    utils::Json document;
    std::vector<WarehouseRecord> entries;  // entries view: one row per record, in row order
};

// Loads the warehouse and builds the versioned report of `view` (as build_warehouse_report).
WarehouseReport build_report(const UsageWarehouse& warehouse, std::string_view view,
                             std::optional<utils::Instant> now = std::nullopt,
                             std::string_view plan = "custom", const UsageFilters& filters = {});

// The report as format_json writes it, followed by a line break; the same bytes as the
// report's whole JSON value. Throws utils::JsonWriteError for a non-finite figure before
// writing anything.
void write_report_json(const WarehouseReport& report, std::ostream& out);
// The report's rows as CSV, as format_report_csv.
void write_report_csv(const WarehouseReport& report, std::ostream& out);
// The whole report as one JSON value.
utils::Json report_to_json(const WarehouseReport& report);

// Loads the warehouse and builds the versioned report of `view`. Throws WarehouseError for
// an unknown view or a record whose timestamp cannot be read, and whatever loading throws.
// Only records that pass `filters` (their stored day and project) count; a descending order
// reverses the rows.
utils::Json build_warehouse_report(const UsageWarehouse& warehouse, std::string_view view,
                                   std::optional<utils::Instant> now = std::nullopt,
                                   std::string_view plan = "custom",
                                   const UsageFilters& filters = {});

// The report's rows as CSV (CRLF line ends, quoting only where needed).
std::string format_report_csv(const utils::Json& report);

// CSV of JSON rows: a header line, then per row the named members (an absent one is an empty
// field; null empty, booleans True/False, numbers in the system's number form), every line
// ended by CRLF, a field quoted only when it holds a comma, quote, CR or LF.
std::string format_csv(const std::vector<std::string>& columns, const utils::Json& rows);

}  // namespace tallyhawk::data
